#include "store/cluster_policy.h"

#include <optional>
#include <string_view>
#include <utility>

#include "store/command.h"
#include "store/key_slot.h"
#include "store/routing.h"

namespace sablenote::store {

namespace asio = boost::asio;

namespace {

// A MOVED or ASK error reply: "MOVED <slot> <host>:<port>". An empty host means the host of the
// node that answered.
struct Redirect {
  bool ask = false;
  std::string address;
};

std::optional<Redirect> parseRedirect(std::string_view text, std::string_view answeredBy) {
  Redirect redirect;
  if (text.starts_with("MOVED ")) {
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    text.remove_prefix(4);
    redirect.ask = true;
  } else {
    return std::nullopt;
  }
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view target = text.substr(space + 1);
  auto address = splitAddress(target);
  if (!address) return std::nullopt;
  if (address->host.empty()) {
    auto from = splitAddress(answeredBy);
    if (!from) return std::nullopt;
    address->host = from->host;
  }
  redirect.address = address->host + ":" + std::to_string(address->port);
  return redirect;
}

}  // namespace

Client::ClusterPolicy::ClusterPolicy(std::shared_ptr<Routing> routing)
    : routing_(std::move(routing)) {}

std::optional<std::string> Client::ClusterPolicy::masterFor(
    const std::vector<std::string>& args) const {
  auto map = routing_->current()->map;
  if (!map) return std::nullopt;
  return map->route(args);
}

asio::awaitable<Result<std::string>> Client::ClusterPolicy::route(
    const std::vector<std::string>& args, Clock::time_point deadline) {
  if (!routing_->current()->map) {
    if (auto fetched = co_await routing_->refresh(deadline); !fetched) co_return fetched.error();
  }
  auto target = masterFor(args);
  if (!target) {
    // A slot without a master: the map may be out of date.
    if (auto fetched = co_await routing_->refresh(deadline); !fetched) co_return fetched.error();
    target = masterFor(args);
    if (!target) {
      co_return Error{.text = "redis: cluster: slot " +
                              std::to_string(keyOf(args) ? keySlot(*keyOf(args)) : 0) +
                              " is served by no node",
                      .cause = Error::Cause::kUnreachable};
    }
  }
  co_return std::move(*target);
}

asio::awaitable<bool> Client::ClusterPolicy::afterTry(Routed&, const std::vector<std::string>&,
                                                      const std::string&, const Attempt& tried,
                                                      int) {
  if (!tried.result && (tried.result.error().cause == Error::Cause::kDeadline ||
                        tried.result.error().cause == Error::Cause::kPoolTimeout)) {
    // The node did not answer in time: it may be frozen or gone, and replaced meanwhile. Nothing
    // else would move its slots to its successor, as no connect fails: the map is fetched again,
    // though this command is not sent again.
    routing_->refreshSoon();
  }
  co_return false;
}

Verdict Client::ClusterPolicy::classify(const Error& failure, bool notRun,
                                        const std::vector<std::string>& args,
                                        const std::string& address) const {
  const bool reply = failure.cause == Error::Cause::kReply;  // the node's own error reply
  if (!reply) return mayRetry(failure, notRun, args) ? Verdict{Verdict::Kind::kRefresh} : Verdict{};
  // The error codes of the cluster protocol, at the start of an error reply.
  if (auto redirect = parseRedirect(failure.text, address)) {
    return Verdict{Verdict::Kind::kRedirect, std::move(redirect->address), redirect->ask};
  }
  if (failure.text.starts_with("TRYAGAIN")) return Verdict{Verdict::Kind::kBusy};
  return Verdict{};
}

asio::awaitable<Result<std::string>> Client::ClusterPolicy::refreshed(
    const std::vector<std::string>& args, const std::string& address, Clock::time_point deadline) {
  // The node may have failed over: the map names its successor once the cluster has promoted it.
  (void)co_await routing_->refresh(deadline, true);
  co_return masterFor(args).value_or(address);
}

}  // namespace sablenote::store
