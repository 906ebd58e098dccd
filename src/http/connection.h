// One connection of the page listener, inside the HTTP library only.
//
// session() serves the requests of one connection, one after another: read a request (see
// read_request.h), build its answer (a redirect to the clean path, a probe, a file of the static
// tree, the page handler's Response, or the no-route reply), write it through the reply writer
// under the write deadline. It runs on its lane's thread from start to end, registered in
// Server::open for the drain; a failing connection never affects the others.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <memory>

#include "http/server_state.h"

namespace sablenote::http {

// Serves the connection on `stream`, placed on lane `lane`, until it closes or fails; closes it.
// REQUIRES: server->connections already counts it; runs on the lane's io_context.
boost::asio::awaitable<void> session(boost::beast::tcp_stream stream,
                                     std::shared_ptr<Server> server, std::size_t lane);

// True when the client has closed its side of the connection (or it was reset).
bool readerGone(boost::beast::tcp_stream& stream);

// True when the client has sent bytes that the connection has not read yet.
// REQUIRES: called on the connection's lane.
bool hasPendingInput(OpenConnection& connection);

}  // namespace sablenote::http
