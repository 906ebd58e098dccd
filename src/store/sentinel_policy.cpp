#include "store/sentinel_policy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "log/log.h"
#include "store/command.h"
#include "store/routing.h"

namespace sablenote::store {

namespace asio = boost::asio;

namespace {

// Between two tries of taking again, on the new master, a message taken from the old one.
constexpr auto kTakeAgainPause = std::chrono::milliseconds(100);

// An error reply that says the server cannot take a write or any command now: a replica
// (READONLY) or a server loading its data (LOADING). The command did not run.
bool notMasterNow(const Error& error) {
  return error.text.starts_with("READONLY") || error.text.starts_with("LOADING");
}

}  // namespace

Client::SentinelPolicy::SentinelPolicy(std::shared_ptr<Routing> routing)
    : routing_(std::move(routing)) {}

void Client::SentinelPolicy::begin() { routing_->watch(); }

asio::awaitable<Result<std::string>> Client::SentinelPolicy::route(const std::vector<std::string>&,
                                                                   Clock::time_point deadline) {
  if (!routing_->current()->watched) {
    // Every subscription is down: the sentinels may all be away. The command goes out only if
    // one answers now (or did within kFetchGap), so that none answering fails it even with a
    // master known.
    if (auto found = co_await routing_->refresh(deadline); !found) co_return found.error();
  }
  std::string address = routing_->current()->master;
  if (address.empty()) {
    if (auto found = co_await routing_->refresh(deadline, true); !found) co_return found.error();
    address = routing_->current()->master;
  }
  if (address.empty()) co_return Error{"redis: client closed"};
  co_return address;
}

asio::awaitable<bool> Client::SentinelPolicy::afterTry(Routed& routed,
                                                       const std::vector<std::string>& args,
                                                       const std::string& address,
                                                       const Attempt& tried, int tries) {
  const std::string named = routing_->current()->master;
  if (tried.result && !routed.stopped() && named != address) {
    // The master was replaced while the command ran, which may then have run on the old master
    // after the new one was promoted: its change is lost when the old master becomes a
    // replica. A command that may run twice runs again on the new master; a "getdel" that took
    // a message takes it there too, lest it be read a second time.
    const CommandTraits& traits = traitsOf(args);
    if (traits.repeatable && tries < kSentinelTries) co_return true;
    if (traits.takes && tried.result->reply.kind != Reply::Kind::kNil) {
      co_await takeAgain(routed, args);
    }
  }
  co_return false;
}

Verdict Client::SentinelPolicy::classify(const Error& failure, bool notRun,
                                         const std::vector<std::string>& args,
                                         const std::string&) const {
  const bool retry = (failure.cause == Error::Cause::kReply && notMasterNow(failure)) ||
                     mayRetry(failure, notRun, args);
  return retry ? Verdict{Verdict::Kind::kRefresh} : Verdict{};
}

asio::awaitable<Result<std::string>> Client::SentinelPolicy::refreshed(
    const std::vector<std::string>&, const std::string& address, Clock::time_point deadline) {
  // The master may have failed over: ask who it is now, unless a newer answer is already in.
  if (routing_->current()->master == address) {
    if (auto found = co_await routing_->refresh(deadline, true); !found) co_return found.error();
  }
  co_return std::string();  // route() names the master, as for the first try
}

asio::awaitable<void> Client::SentinelPolicy::takeAgain(Routed& routed,
                                                        const std::vector<std::string>& args) {
  const auto until = Clock::now() + kPromotionWait;
  Error last{"redis: client closed"};
  asio::steady_timer pause(routed.executor);
  // Each turn tries once, then pauses kTakeAgainPause at least: bounded by `until`.
  while (!routed.stopped() && Clock::now() < until) {
    const std::string named = routing_->current()->master;
    if (!named.empty()) {
      // A "getdel" may run again: all it can take on the new master is the copy that must go.
      Attempt tried = co_await routed.server(named)->attempt(args, WaitAfter::kNever, false, until);
      if (tried.result) co_return;
      last = tried.result.error();
      if (routed.stopped()) break;
    }
    // The master named may not be the master yet (refused, READONLY), or not any more.
    if (routing_->current()->master == named) (void)co_await routing_->refresh(until, true);
    pause.expires_after(kTakeAgainPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  log::print(
      "redis: sentinel: a message taken from a master replaced meanwhile may still be on the new "
      "master, and be read again (taking it there failed:",
      last.text + ")");
}

}  // namespace sablenote::store
