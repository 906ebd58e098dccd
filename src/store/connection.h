// Connection: one plain TCP connection to a Redis server or a sentinel (inside the store library
// only), and the deadline helpers that every step on it uses.
//
// A connection belongs to one executor's thread. openConnection makes one: resolved, connected,
// given the keep-alive settings, and prepared ("auth", "select", "role" as its Endpoint asks),
// every step bounded. The pool (pool.h) queues exchanges on it; the routing sources
// (sentinel_watcher.cpp, slot_map_source.cpp) use it for the sentinels' questions and
// subscriptions and for fetching a cluster's slot map.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/system_error.h"
#include "metrics/metrics.h"
#include "store/client.h"
#include "store/reply_reader.h"

namespace sablenote::store {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

inline constexpr std::string_view kDeadlinePassed =
    "deadline passed";  // ends every deadline's text
inline constexpr std::size_t kReadChunk = 16 * 1024;

// --- deadlines ---

// Runs the deferred operation `op` against `timer`, armed for `deadline`. When the deadline comes
// first, `op` is cancelled and reports operation_aborted; `timedOut` then tells the two apart.
template <class Op>
auto withDeadline(asio::steady_timer& timer, Clock::time_point deadline, Op&& op) {
  timer.expires_at(deadline);
  return asio::experimental::make_parallel_group(std::forward<Op>(op),
                                                 timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

inline bool timedOut(const std::array<std::size_t, 2>& order, const error_code& ec) {
  return ec && order[0] == 1;
}

inline Error failure(Error::Cause cause, std::string text) {
  return Error{.text = std::move(text), .kind = Error::Kind::kInternal, .cause = cause};
}

inline Error deadlinePassed(std::string_view what) {
  return failure(Error::Cause::kDeadline, std::string(what) + std::string(kDeadlinePassed));
}

// The earlier of `deadline` and `limit` from now.
inline Clock::time_point within(Clock::duration limit, Clock::time_point deadline) {
  return std::min(Clock::now() + limit, deadline);
}

// --- one connection ---

struct Connection {
  explicit Connection(const asio::any_io_executor& executor) : socket(executor), timer(executor) {}
  ~Connection() {
    if (counts) counts->storeConnectionClosed();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes the socket, which ends what waits on it (an error closing it is ignored).
  void close() {
    error_code ignored;
    socket.close(ignored);
  }

  // False when the server has closed the connection (or sent something unasked) while it was idle.
  bool healthy() {
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Writes `bytes` by `deadline` (at most kRedisWriteTimeout from now). `sent`, when given,
  // receives the count of bytes written, failure or not.
  asio::awaitable<Status> write(std::string_view bytes,
                                Clock::time_point deadline = Clock::time_point::max(),
                                std::size_t* sent = nullptr) {
    auto [order, ec, written, timerError] =
        co_await withDeadline(timer, within(kRedisWriteTimeout, deadline),
                              asio::async_write(socket, asio::buffer(bytes), asio::deferred));
    if (sent) *sent = written;
    if (timedOut(order, ec)) co_return deadlinePassed("redis: write: ");
    if (ec) co_return failure(Error::Cause::kBroken, "redis: write: " + ec.message());
    co_return Ok{};
  }

  // Reads the next reply by `deadline`.
  asio::awaitable<Result<Reply>> readReply(Clock::time_point deadline) {
    for (;;) {
      auto next = reader.next();
      if (!next) co_return failure(Error::Cause::kBroken, next.error().text);
      if (*next) co_return std::move(**next);
      auto [order, ec, size, timerError] = co_await withDeadline(
          timer, deadline, socket.async_read_some(asio::buffer(buffer), asio::deferred));
      if (timedOut(order, ec)) co_return deadlinePassed("redis: read: ");
      if (ec == asio::error::eof)
        co_return failure(Error::Cause::kBroken, "redis: connection closed by the server");
      if (ec) co_return failure(Error::Cause::kBroken, "redis: read: " + ec.message());
      if (auto fed = reader.feed(buffer.data(), size); !fed)
        co_return failure(Error::Cause::kBroken, fed.error().text);
    }
  }
  asio::awaitable<Result<Reply>> readReply() { return readReply(Clock::now() + kRedisReadTimeout); }

  tcp::socket socket;
  asio::steady_timer timer;
  ReplyReader reader;
  std::array<char, kReadChunk> buffer;
  metrics::LaneMetrics* counts = nullptr;  // set once the connection is open and counted
};

using ConnectionPtr = std::shared_ptr<Connection>;

inline Status setSocketOptions(tcp::socket& socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (!ec) socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return failure(Error::Cause::kBroken, "redis: socket option: " + ec.message());
  const int idle = static_cast<int>(kKeepAliveIdle.count());
  if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) {
    return failure(Error::Cause::kBroken, "redis: socket option: " + errnoMessage(errno));
  }
  return Ok{};
}

// Where a connection goes and how it is prepared.
struct Endpoint {
  std::string host = {};
  std::int64_t port = 0;
  std::string password;  // empty: no "auth"
  std::int64_t db = 0;   // above zero: "select"
  // "role" is asked, and the connection refused ("redis: <host:port> is not a master") unless the
  // server is a master.
  bool requireMaster = false;
  // Begins the text of a failure to resolve or connect ("redis: connect 127.0.0.1:6379: ").
  std::string what;
};

// A new connection to `to`, connected within kConnectTimeout, prepared with one write (within
// kRedisWriteTimeout) and each reply within kRedisReadTimeout, and nothing past `deadline`. A
// server that refuses the preparation is a failure of cause kUnreachable, like one that cannot be
// reached.
asio::awaitable<Result<ConnectionPtr>> openConnection(const asio::any_io_executor& executor,
                                                      const Endpoint& to,
                                                      Clock::time_point deadline);

}  // namespace sablenote::store
