#include "store/cluster.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <string_view>
#include <utility>

#include "metrics/metrics.h"
#include "store/command.h"
#include "store/routed.h"
#include "store/routing.h"

namespace sablenote::store {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTryAgainPause = std::chrono::milliseconds(50);  // before resending on TRYAGAIN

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

Client::Cluster::Cluster(asio::any_io_executor executor, ClientOptions options,
                         std::shared_ptr<Routing> routing)
    : executor_(std::move(executor)), options_(std::move(options)), routing_(std::move(routing)) {}

void Client::Cluster::stop() {
  stopped_ = true;
  nodes_.clear();  // each node's destructor closes its idle connections
}

Client& Client::Cluster::node(const std::string& address) {
  auto found = nodes_.find(address);
  if (found != nodes_.end()) return *found->second;
  ClientOptions options = options_;
  options.clusterNodes.clear();
  options.routing.reset();
  options.db = 0;
  if (auto split = splitAddress(address)) {
    options.host = split->host;
    options.port = split->port;
  } else {
    options.port = -1;  // refused on connect with "invalid port"; the seeds are checked earlier
  }
  auto made = std::make_unique<Client>(executor_, std::move(options));
  return *nodes_.emplace(address, std::move(made)).first->second;
}

std::optional<std::string> Client::Cluster::route(const std::vector<std::string>& args) const {
  auto map = routing_->current()->map;
  if (!map) return std::nullopt;
  return map->route(args);
}

asio::awaitable<std::vector<Outcome>> Client::Cluster::runInTurn(
    std::shared_ptr<Cluster> cluster, std::vector<std::vector<std::string>> commands,
    Clock::time_point deadline) {
  co_return co_await sendInTurn(
      std::move(commands), [&cluster, deadline](std::vector<std::string> args, WaitAfter when) {
        return run(cluster, std::move(args), when, deadline);
      });
}

asio::awaitable<Client::Attempt> Client::Cluster::run(std::shared_ptr<Cluster> cluster,
                                                      std::vector<std::string> args, WaitAfter when,
                                                      Clock::time_point deadline) {
  Routing& routing = *cluster->routing_;
  if (!routing.current()->map) {
    if (auto fetched = co_await routing.refresh(deadline); !fetched) {
      co_return notSent<Attempt>(fetched.error());
    }
  }
  auto target = cluster->route(args);
  if (!target) {
    // A slot without a master: the map may be out of date.
    if (auto fetched = co_await routing.refresh(deadline); !fetched) {
      co_return notSent<Attempt>(fetched.error());
    }
    target = cluster->route(args);
    if (!target) {
      co_return notSent<Attempt>(Error{
          .text = "redis: cluster: slot " +
                  std::to_string(keyOf(args) ? keySlot(*keyOf(args)) : 0) + " is served by no node",
          .cause = Error::Cause::kUnreachable});
    }
  }
  bool asking = false;
  for (int tries = 1;; ++tries) {
    if (cluster->stopped_) co_return notSent<Attempt>(Error{"redis: client closed"});
    // A copy: `node` may be made anew while the command runs, and `args` is sent again on a retry.
    Attempt tried = co_await cluster->node(*target).attempt(args, when, asking, deadline);
    asking = false;
    if (!tried.result && (tried.result.error().cause == Error::Cause::kDeadline ||
                          tried.result.error().cause == Error::Cause::kPoolTimeout)) {
      // The node did not answer in time: it may be frozen or gone, and replaced meanwhile. Nothing
      // else would move its slots to its successor, as no connect fails: the map is fetched again,
      // though this command is not sent again.
      routing.refreshSoon();
    }
    if (tried.result || tries >= kClusterTries) co_return tried;
    const Error& failure = tried.result.error();
    const bool reply = failure.cause == Error::Cause::kReply;  // the node's own error reply
    if (!reply && !mayRetry(failure, tried.notRun, args)) co_return tried;

    // The error codes of the cluster protocol, at the start of an error reply.
    if (auto redirect = reply ? parseRedirect(failure.text, *target) : std::nullopt) {
      if (redirect->ask) {
        ++cluster->redirects.ask;
        if (auto* counts = cluster->options_.metrics)
          counts->storeRedirect(metrics::Redirect::kAsk);
        asking = true;
      } else {
        ++cluster->redirects.moved;
        if (auto* counts = cluster->options_.metrics) {
          counts->storeRedirect(metrics::Redirect::kMoved);
        }
        // The named node is used whatever the fetch gives.
        (void)co_await routing.refresh(deadline);
      }
      *target = redirect->address;
      continue;
    }
    if (reply && failure.text.starts_with("TRYAGAIN")) {
      asio::steady_timer pause(cluster->executor_, kTryAgainPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (reply) co_return tried;
    // The node may have failed over: the map names its successor once the cluster has promoted it.
    (void)co_await routing.refresh(deadline, true);
    if (auto rerouted = cluster->route(args)) target = std::move(rerouted);
  }
}

}  // namespace sablenote::store
