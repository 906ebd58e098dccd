/*
 * Opens a Redis connection in stages: resolve the host, connect, set the socket options, then send
 * the preparation commands and check their replies. The stages share the connection's one timer,
 * so they run strictly one after another. A failure at any stage returns an error and drops the
 * last reference to the connection, which closes its socket; a caller gets either a fully prepared
 * connection or none.
 */
#include "store/connection.h"

#include <boost/asio/connect.hpp>
#include <utility>

#include "common/port.h"

namespace sablenote::store {

namespace {

// Writes "auth", "select" and "role" (those that `to` asks for) in one write, then reads their
// replies.
asio::awaitable<Status> prepare(Connection& connection, const Endpoint& to,
                                Clock::time_point deadline) {
  std::string request;
  // Counts only the replies that need no more than an error check. With a password and db 2 it
  // reaches 2, and the "role" reply, if asked for, comes third.
  int replies = 0;
  if (!to.password.empty()) {
    auto auth = formatCommand({"auth", to.password});
    if (!auth) co_return auth.error();
    request += *auth;
    ++replies;
  }
  if (to.db > 0) {
    auto select = formatCommand({"select", std::to_string(to.db)});
    if (!select) co_return select.error();
    request += *select;
    ++replies;
  }
  if (to.requireMaster) request += "*1\r\n$4\r\nrole\r\n";
  if (request.empty()) co_return Ok{};
  if (auto written = co_await connection.write(request, deadline); !written)
    co_return written.error();
  // Redis answers in the order of the requests, so "role" must be appended last and read last.
  for (int i = 0; i < replies; ++i) {
    auto reply = co_await connection.readReply(within(kRedisReadTimeout, deadline));
    if (!reply) co_return reply.error();
    if (reply->kind == Reply::Kind::kError) co_return failure(Error::Cause::kReply, reply->text);
  }
  if (to.requireMaster) {
    auto role = co_await connection.readReply(within(kRedisReadTimeout, deadline));
    if (!role) co_return role.error();
    // The emptiness test must precede front(), which is undefined on an empty array.
    if (role->kind != Reply::Kind::kArray || role->elements.empty() ||
        role->elements.front().text != "master") {
      co_return failure(Error::Cause::kUnreachable,
                        "redis: " + to.host + ":" + std::to_string(to.port) + " is not a master");
    }
  }
  co_return Ok{};
}

}  // namespace

// Both references are used across suspensions, so the executor and the endpoint must outlive the
// awaited operation.
asio::awaitable<Result<ConnectionPtr>> openConnection(const asio::any_io_executor& executor,
                                                      const Endpoint& to,
                                                      Clock::time_point deadline) {
  auto connection = std::make_shared<Connection>(executor);
  if (!connection->reader.valid()) co_return Error{"redis: out of memory"};
  // Computed once, so resolving and connecting share a single kConnectTimeout instead of getting
  // one each.
  const auto connectBy = within(kConnectTimeout, deadline);
  // The resolver would read a larger number modulo 65536 and connect somewhere else.
  if (to.port < 0 || to.port > kMaxPort)
    co_return failure(Error::Cause::kUnreachable, to.what + "invalid port");

  tcp::resolver resolver(executor);
  auto [order, ec, endpoints, timerError] =
      co_await withDeadline(connection->timer, connectBy,
                            resolver.async_resolve(to.host, std::to_string(to.port),
                                                   tcp::resolver::numeric_service, asio::deferred));
  // Tested before the plain error check, as a cancelled operation also sets ec and would otherwise
  // be reported as kUnreachable.
  if (timedOut(order, ec)) co_return deadlinePassed(to.what);
  if (ec) co_return failure(Error::Cause::kUnreachable, to.what + ec.message());

  auto [order2, ec2, endpoint, timerError2] =
      co_await withDeadline(connection->timer, connectBy,
                            asio::async_connect(connection->socket, endpoints, asio::deferred));
  if (timedOut(order2, ec2)) co_return deadlinePassed(to.what);
  if (ec2) co_return failure(Error::Cause::kUnreachable, to.what + ec2.message());
  if (auto set = setSocketOptions(connection->socket); !set) co_return set.error();

  if (auto prepared = co_await prepare(*connection, to, deadline); !prepared) {
    // Other causes, such as kDeadline and kBroken, pass through unchanged.
    Error refused = prepared.error();
    // The server refused us ("auth", "select", "role"): it is of no use, as if unreachable.
    if (refused.cause == Error::Cause::kOther || refused.cause == Error::Cause::kReply)
      refused.cause = Error::Cause::kUnreachable;
    co_return refused;
  }
  co_return std::move(connection);
}

}  // namespace sablenote::store
