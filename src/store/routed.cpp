/*
 * Runs commands whose server is chosen per try. run() loops: the policy names an address, server()
 * finds or makes the client for it, the client makes the attempt, and the policy decides from the
 * outcome whether to end, redirect, pause or refresh. runInTurn() passes a list of commands
 * through run() one by one. stop() only sets a flag and drops the clients, so run() tests that
 * flag before it asks for a client.
 */
#include "store/routed.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "metrics/metrics.h"
#include "store/command.h"
#include "store/routing.h"

namespace sablenote::store {

namespace asio = boost::asio;

namespace {

constexpr auto kTryAgainPause = std::chrono::milliseconds(50);  // before resending on TRYAGAIN

}  // namespace

bool mayRetry(const Error& failure, bool notRun, const std::vector<std::string>& args) {
  // Tested before notRun: a command that never got a turn did not run either, and would otherwise
  // be retried.
  if (failure.cause == Error::Cause::kPoolTimeout || failure.cause == Error::Cause::kDeadline)
    return false;
  if (notRun) return true;
  return traitsOf(args).repeatable &&
         (failure.cause == Error::Cause::kBroken || failure.cause == Error::Cause::kUnreachable);
}

Client::Routed::Routed(asio::any_io_executor executor, ClientOptions options,
                       std::shared_ptr<Routing> routing, std::unique_ptr<RoutePolicy> policy)
    : executor(std::move(executor)),
      routing(std::move(routing)),
      options_(std::move(options)),
      policy_(std::move(policy)) {}

void Client::Routed::forgetServers() {
  // Idle connections close now; those in use close when their command ends.
  for (auto& [address, client] : servers_) client->closeConnections();
  // Drops the map's references only; a run() in the middle of an attempt holds its own and keeps
  // that client alive.
  servers_.clear();
}

void Client::Routed::stop() {
  stopped_ = true;
  forgetServers();
}

std::shared_ptr<Client> Client::Routed::server(const std::string& address) {
  auto found = servers_.find(address);
  if (found != servers_.end()) return found->second;
  // Must come before the new client is added, or that one would be closed and dropped too.
  if (policy_->oneServer()) forgetServers();  // the server named before
  ClientOptions options = options_;
  // Without cluster nodes, sentinels and routing, the copied options describe a single server, so
  // the new client does no routing of its own.
  options.clusterNodes.clear();
  options.sentinels.clear();
  options.routing.reset();
  if (auto split = splitAddress(address)) {
    options.host = split->host;
    options.port = split->port;
  } else {
    options.port = -1;  // refused on connect with "invalid port"; the seeds are checked earlier
  }
  policy_->adjust(options);
  auto made = std::make_shared<Client>(executor, std::move(options));
  return servers_.emplace(address, std::move(made)).first->second;
}

asio::awaitable<Client::Attempt> Client::Routed::run(std::shared_ptr<Routed> routed,
                                                     std::vector<std::string> args, WaitAfter when,
                                                     Clock::time_point deadline) {
  RoutePolicy& policy = *routed->policy_;
  policy.begin();
  std::string target;  // empty: the policy names it
  bool asking = false;
  // With tries() at 3, failures of tries 1 and 2 are classified below, and that of try 3 is
  // returned as it is.
  for (int tries = 1;; ++tries) {
    if (routed->stopped_) co_return notSent(Error{"redis: client closed"});
    if (target.empty()) {
      auto named = co_await policy.route(args, deadline);
      if (!named) co_return notSent(named.error());
      target = std::move(*named);
      // stop() may have run while route() was suspended; going on would put a new client into the
      // map it had just emptied.
      if (routed->stopped_) co_return notSent(Error{"redis: client closed"});
    }
    // Held while the command runs: the lane may move to another server meanwhile. `args` is
    // copied: it may be sent again.
    std::shared_ptr<Client> server = routed->server(target);
    // Reading the flag also clears it, so one ASK puts "asking" before one try and not before
    // later ones.
    Attempt tried = co_await server->attempt(args, when, std::exchange(asking, false), deadline);
    // Asked after successes too. Going round again from here skips the tries() test below, so the
    // policy must bound these repeats itself, from the `tries` it is given.
    if (co_await policy.afterTry(*routed, args, target, tried, tries)) {
      target.clear();
      continue;
    }
    if (tried.result || tries >= policy.tries()) co_return tried;

    const Error& failure = tried.result.error();
    const Verdict verdict = policy.classify(failure, tried.notRun, args, target);
    switch (verdict.kind) {
      case Verdict::Kind::kFailed:
        co_return tried;
      case Verdict::Kind::kRedirect:
        ++(verdict.ask ? routed->redirects.ask : routed->redirects.moved);
        if (auto* counts = routed->options_.metrics) {
          counts->storeRedirect(verdict.ask ? metrics::Redirect::kAsk : metrics::Redirect::kMoved);
        }
        // ASK concerns this one request while a slot is being moved, so the routing stays as it
        // is; MOVED means that the slot has a new owner and the known map is stale.
        if (verdict.ask) {
          asking = true;
        } else {
          // The named node is used whatever the fetch gives.
          (void)co_await routed->routing->refresh(deadline);
        }
        target = verdict.address;
        break;
      case Verdict::Kind::kBusy: {
        // The target is left set, so the next pass goes to the same server without calling
        // route().
        asio::steady_timer pause(routed->executor, kTryAgainPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        break;
      }
      case Verdict::Kind::kRefresh: {
        auto next = co_await policy.refreshed(args, target, deadline);
        // The refresh's error replaces the command's, but notRun still comes from the try: a
        // failed refresh says nothing about whether the command ran.
        if (!next) co_return Attempt{next.error(), tried.notRun};
        target = std::move(*next);
        break;
      }
    }
  }
}

// For "set", "wait", "get", the first pass runs the "set" with its wait and fills outcomes 0 and
// 1, and the second runs the "get" and fills outcome 2.
asio::awaitable<std::vector<Outcome>> Client::Routed::runInTurn(
    std::shared_ptr<Routed> routed, std::vector<std::vector<std::string>> commands,
    Clock::time_point deadline) {
  std::vector<Outcome> outcomes(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const bool waited =
        i + 1 < commands.size() && !commands[i + 1].empty() && commands[i + 1].front() == "wait";
    auto tried = co_await run(routed, std::move(commands[i]),
                              waited ? WaitAfter::kAlways : WaitAfter::kNever, deadline);
    if (!tried.result) {
      const Error& failure = tried.result.error();
      // run() reports an error reply as a failure; here it becomes a reply again, since the server
      // did answer.
      if (failure.cause == Error::Cause::kReply) {
        outcomes[i].kind = Outcome::Kind::kReplied;
        outcomes[i].reply.kind = Reply::Kind::kError;
        outcomes[i].reply.text = failure.text;
      } else {
        outcomes[i].kind = tried.notRun ? Outcome::Kind::kNotSent : Outcome::Kind::kMayHaveRun;
      }
      // If command 1 of 4 fails, outcomes 1, 2 and 3 carry its error, while outcome 0 keeps its
      // reply.
      for (std::size_t j = i; j < outcomes.size(); ++j) outcomes[j].error = failure;
      break;
    }
    outcomes[i].kind = Outcome::Kind::kReplied;
    outcomes[i].reply = std::move(tried.result->reply);
    if (waited) {
      // Steps over the "wait", which has already been carried out with the command before it.
      ++i;
      outcomes[i].kind = Outcome::Kind::kReplied;
      outcomes[i].reply.kind = Reply::Kind::kInteger;
      outcomes[i].reply.integer = tried.result->replicas;
    }
  }
  co_return outcomes;
}

}  // namespace sablenote::store
