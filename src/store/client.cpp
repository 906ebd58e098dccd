#include "store/client.h"

#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "store/cluster.h"
#include "store/pool.h"
#include "store/routing.h"
#include "store/sentinel.h"

namespace sablenote::store {

namespace asio = boost::asio;

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : executor_(executor), waitReplicas_(options.waitReplicas) {
  std::shared_ptr<Routing> routing = options.routing;
  if (!routing) {
    ownRouting_ = Routing::make(executor, options);
    routing = ownRouting_;
  }
  if (!options.clusterNodes.empty()) {
    cluster_ = std::make_shared<Cluster>(std::move(executor), std::move(options), routing);
  } else if (!options.sentinels.empty()) {
    sentinel_ = std::make_shared<Sentinel>(std::move(executor), std::move(options), routing);
  } else {
    pool_ = std::make_shared<Pool>(std::move(executor), std::move(options));
  }
}

Client::~Client() {
  closeConnections();
  if (cluster_) cluster_->stop();
  if (sentinel_) sentinel_->stop();
  if (ownRouting_) ownRouting_->stop();
}

void Client::closeConnections() {
  if (pool_) pool_->stop();
}

Redirects Client::redirects() const { return cluster_ ? cluster_->redirects : Redirects{}; }

asio::awaitable<Result<Reply>> Client::command(std::vector<std::string> args,
                                               Clock::time_point deadline) {
  auto waited = co_await commandThenWait(std::move(args), WaitAfter::kNever, deadline);
  if (!waited) co_return waited.error();
  co_return std::move(waited->reply);
}

asio::awaitable<Result<WaitedReply>> Client::commandThenWait(std::vector<std::string> args,
                                                             WaitAfter when,
                                                             Clock::time_point deadline) {
  if (cluster_) co_return (co_await Cluster::run(cluster_, std::move(args), when, deadline)).result;
  if (sentinel_)
    co_return (co_await Sentinel::run(sentinel_, std::move(args), when, deadline)).result;
  Attempt tried = co_await attempt(std::move(args), when, false, deadline);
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
  if (cluster_) co_return co_await Cluster::runInTurn(cluster_, std::move(commands), deadline);
  if (sentinel_) co_return co_await Sentinel::runInTurn(sentinel_, std::move(commands), deadline);
  std::shared_ptr<Pool> pool = pool_;  // outlives the Client while these commands run
  co_return co_await pool->pipeline(std::move(commands), deadline);
}

}  // namespace sablenote::store
