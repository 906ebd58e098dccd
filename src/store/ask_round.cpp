/*
 * Supplies what a round of routing questions needs: an endpoint made from an address, one command
 * with its reply, and the list of connections to close when the round ends.
 */
#include "store/ask_round.h"

#include <utility>

#include "store/address.h"

namespace sablenote::store {

Endpoint endpointOf(const std::string& address, const std::string& password, std::string what) {
  Endpoint to{.password = password, .what = std::move(what)};
  if (auto split = splitAddress(address)) {
    to.host = split->host;
    to.port = split->port;
  } else {
    to.port = -1;  // refused with "invalid port"
  }
  return to;
}

asio::awaitable<Result<Reply>> ask(Connection& link, const std::vector<std::string>& args,
                                   Clock::time_point deadline) {
  auto request = formatCommand(args);
  if (!request) co_return request.error();
  // Write and read share one deadline, so a slow write leaves less time for the reply.
  if (auto written = co_await link.write(*request, deadline); !written) co_return written.error();
  auto reply = co_await link.readReply(deadline);
  if (!reply) co_return reply.error();
  if (reply->kind == Reply::Kind::kError) co_return failure(Error::Cause::kReply, reply->text);
  co_return std::move(*reply);
}

void Links::add(const std::shared_ptr<Connection>& link) {
  if (closed) {
    link->close();
  } else {
    open.push_back(link);
  }
}

void Links::closeAll() {
  // Set before the loop, so that an add() from here on closes its link instead of growing `open`.
  closed = true;
  for (auto& link : open) link->close();
  open.clear();
}

}  // namespace sablenote::store
