/*
 * Sends commands along one of two paths, chosen once in the constructor: to a single pool when
 * neither cluster nodes nor sentinels are given, otherwise through a routed layer that works with
 * a policy for the mode. Exactly one of `pool_` and `routed_` is set, and the sending calls branch
 * on `routed_` first, so the pool is used only where it exists.
 */
#include "store/client.h"

#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "store/cluster_policy.h"
#include "store/pool.h"
#include "store/routed.h"
#include "store/routing.h"
#include "store/sentinel_policy.h"

namespace sablenote::store {

namespace asio = boost::asio;

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : executor_(executor), waitReplicas_(options.waitReplicas) {
  if (options.clusterNodes.empty() && options.sentinels.empty()) {
    pool_ = std::make_shared<Pool>(std::move(executor), std::move(options));
    return;
  }
  std::shared_ptr<Routing> routing = options.routing;
  // `ownRouting_` is set only for a routing made here, which is how the destructor knows whether
  // to stop it; a shared one keeps running for the other clients.
  if (!routing) {
    ownRouting_ = Routing::make(executor, options);
    routing = ownRouting_;
  }
  // Read before `options` is moved into the Routed below. Cluster nodes win when sentinels are
  // given as well.
  clustered_ = !options.clusterNodes.empty();
  std::unique_ptr<RoutePolicy> policy;
  if (clustered_) {
    policy = std::make_unique<ClusterPolicy>(routing);
  } else {
    policy = std::make_unique<SentinelPolicy>(routing);
  }
  routed_ = std::make_shared<Routed>(std::move(executor), std::move(options), std::move(routing),
                                     std::move(policy));
}

Client::~Client() {
  closeConnections();
  if (routed_) routed_->stop();
  if (ownRouting_) ownRouting_->stop();
}

void Client::closeConnections() {
  if (pool_) pool_->stop();
}

Client::Attempt Client::notSent(Error failure) { return Attempt{std::move(failure), true}; }

Redirects Client::redirects() const { return routed_ ? routed_->redirects : Redirects{}; }

// Takes the same path as commandThenWait, with no "wait" sent, and drops the replica count.
asio::awaitable<Result<Reply>> Client::command(std::vector<std::string> args,
                                               Clock::time_point deadline) {
  auto waited = co_await commandThenWait(std::move(args), WaitAfter::kNever, deadline);
  if (!waited) co_return waited.error();
  co_return std::move(waited->reply);
}

asio::awaitable<Result<WaitedReply>> Client::commandThenWait(std::vector<std::string> args,
                                                             WaitAfter when,
                                                             Clock::time_point deadline) {
  if (routed_) co_return (co_await Routed::run(routed_, std::move(args), when, deadline)).result;
  Attempt tried = co_await attempt(std::move(args), when, false, deadline);
  // `notRun` is dropped here: it matters only to a caller that may retry, and against one server
  // nothing is retried.
  co_return std::move(tried.result);
}

asio::awaitable<Client::Attempt> Client::attempt(std::vector<std::string> args, WaitAfter when,
                                                 bool asking, Clock::time_point deadline) {
  std::shared_ptr<Pool> pool = pool_;  // outlives the Client while this command runs
  auto sent = co_await pool->send(std::move(args), when, asking, deadline);
  co_return Attempt{std::move(sent.result), sent.notRun};
}

asio::awaitable<std::vector<Outcome>> Client::pipeline(
    std::vector<std::vector<std::string>> commands, Clock::time_point deadline) {
  // The routed path is handed the shared pointer itself, as the pool path below holds a copy, so
  // neither depends on this Client's members while suspended.
  if (routed_) co_return co_await Routed::runInTurn(routed_, std::move(commands), deadline);
  std::shared_ptr<Pool> pool = pool_;  // outlives the Client while these commands run
  co_return co_await pool->pipeline(std::move(commands), deadline);
}

}  // namespace sablenote::store
