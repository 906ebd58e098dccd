// The HTTP/1.1 server: listener, one coroutine per connection, deadlines and limits.
//
// serve() listens on every local address at the port, runs the io_context on `threads` threads
// and serves each connection in its own coroutine: read the request under the read deadline,
// clean the path (301 when unclean), route it to the static tree or the page handler, write the
// reply under the write deadline. A failing connection never affects the others.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"
#include "http/message.h"
#include "http/static_files.h"

namespace boost::asio {
class io_context;
}

namespace sablenote::http {

// The whole request (headers and body) must arrive within this time from the start of reading
// it; it also bounds how long a kept-alive connection may stay idle.
inline constexpr std::chrono::seconds kReadTimeout{5};
// The reply must be written within this time from the end of reading the request headers;
// handling the request counts against it.
inline constexpr std::chrono::seconds kWriteTimeout{5};
// The largest request line plus header block; a larger one gets 431 and the connection closes.
inline constexpr std::size_t kMaxHeaderSize = 8 * 1024;

// Listens on ":" + appPort (a port number or a service name) and serves until listening or
// serving fails; returns that failure's text ("listen tcp :3000: Address already in use").
// It never returns otherwise, except when `ctx` is stopped from outside (tests), which gives
// the error "http: server stopped". `publicTree` and whatever `handler` refers to must outlive
// `ctx`. The same io_context may carry other work (the store client's coroutines).
Error serve(boost::asio::io_context& ctx, const std::string& appPort, const StaticTree& publicTree,
            PageHandler handler, unsigned threads);

// One io_context with the threads that run it and the page handler of its connections.
struct Lane {
  boost::asio::io_context* ctx;
  PageHandler handler;
  unsigned threads = 1;
};

// The same, over several lanes: new connections go to the lanes in turn, and each connection
// lives on its lane from then on. With one thread per lane, a connection, its handler and the
// store commands that the handler's lane owns never change threads: no handoffs, no strands.
// The acceptor runs on the first lane. Returns when every lane's io_context has stopped.
Error serve(std::vector<Lane> lanes, const std::string& appPort, const StaticTree& publicTree);

}  // namespace sablenote::http
