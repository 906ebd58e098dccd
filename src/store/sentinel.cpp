#include "store/sentinel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "log/log.h"
#include "store/command.h"
#include "store/routed.h"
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

Client::Sentinel::Sentinel(asio::any_io_executor executor, ClientOptions options,
                           std::shared_ptr<Routing> routing)
    : executor_(std::move(executor)), options_(std::move(options)), routing_(std::move(routing)) {}

void Client::Sentinel::stop() {
  stopped_ = true;
  if (master_) master_->closeConnections();
  master_.reset();
}

std::shared_ptr<Client> Client::Sentinel::masterAt(const std::string& address) {
  if (master_ && address == masterAddress_) return master_;
  // Idle connections to the old master close now; those in use are not given back.
  if (master_) master_->closeConnections();
  ClientOptions options = options_;
  options.sentinels.clear();
  options.routing.reset();
  options.requireMaster = true;
  if (auto split = splitAddress(address)) {
    options.host = split->host;
    options.port = split->port;
  } else {
    options.port = -1;  // refused on connect with "invalid port"
  }
  master_ = std::make_shared<Client>(executor_, std::move(options));
  masterAddress_ = address;
  return master_;
}

asio::awaitable<Client::Attempt> Client::Sentinel::run(std::shared_ptr<Sentinel> sentinel,
                                                       std::vector<std::string> args,
                                                       WaitAfter when, Clock::time_point deadline) {
  Routing& routing = *sentinel->routing_;
  routing.watch();
  for (int tries = 1;; ++tries) {
    if (sentinel->stopped_) co_return notSent<Attempt>(Error{"redis: client closed"});
    if (!routing.current()->watched) {
      // Every subscription is down: the sentinels may all be away. The command goes out only if
      // one answers now (or did within kFetchGap), so that none answering fails it even with a
      // master known.
      if (auto found = co_await routing.refresh(deadline); !found) {
        co_return notSent<Attempt>(found.error());
      }
    }
    std::string address = routing.current()->master;
    if (address.empty()) {
      if (auto found = co_await routing.refresh(deadline, true); !found) {
        co_return notSent<Attempt>(found.error());
      }
      address = routing.current()->master;
    }
    if (sentinel->stopped_ || address.empty()) {
      co_return notSent<Attempt>(Error{"redis: client closed"});
    }
    // Held while the command runs: the lane may move to another master meanwhile.
    std::shared_ptr<Client> master = sentinel->masterAt(address);
    // A copy: it may be resent.
    Attempt tried = co_await master->attempt(args, when, false, deadline);
    const std::string named = routing.current()->master;
    if (tried.result && !sentinel->stopped_ && named != address) {
      // The master was replaced while the command ran, which may then have run on the old master
      // after the new one was promoted: its change is lost when the old master becomes a
      // replica. A command that may run twice runs again on the new master; a "getdel" that took
      // a message takes it there too, lest it be read a second time.
      const CommandTraits& traits = traitsOf(args);
      if (traits.repeatable && tries < kSentinelTries) continue;
      if (traits.takes && tried.result->reply.kind != Reply::Kind::kNil) {
        co_await sentinel->takeAgain(args);
      }
    }
    if (tried.result || tries >= kSentinelTries) co_return tried;
    const Error& failure = tried.result.error();
    const bool retry = (failure.cause == Error::Cause::kReply && notMasterNow(failure)) ||
                       mayRetry(failure, tried.notRun, args);
    if (!retry) co_return tried;
    // The master may have failed over: ask who it is now, unless a newer answer is already in.
    if (routing.current()->master == address) {
      if (auto found = co_await routing.refresh(deadline, true); !found) {
        co_return Attempt{found.error(), tried.notRun};
      }
    }
  }
}

asio::awaitable<void> Client::Sentinel::takeAgain(const std::vector<std::string>& args) {
  const auto until = Clock::now() + kPromotionWait;
  Error last{"redis: client closed"};
  asio::steady_timer pause(executor_);
  // Each turn tries once, then pauses kTakeAgainPause at least: bounded by `until`.
  while (!stopped_ && Clock::now() < until) {
    const std::string named = routing_->current()->master;
    if (!named.empty()) {
      // A "getdel" may run again: all it can take on the new master is the copy that must go.
      Attempt tried = co_await masterAt(named)->attempt(args, WaitAfter::kNever, false, until);
      if (tried.result) co_return;
      last = tried.result.error();
      if (stopped_) break;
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

asio::awaitable<std::vector<Outcome>> Client::Sentinel::runInTurn(
    std::shared_ptr<Sentinel> sentinel, std::vector<std::vector<std::string>> commands,
    Clock::time_point deadline) {
  co_return co_await sendInTurn(
      std::move(commands), [&sentinel, deadline](std::vector<std::string> args, WaitAfter when) {
        return run(sentinel, std::move(args), when, deadline);
      });
}

}  // namespace sablenote::store
