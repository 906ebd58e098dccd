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

Client::Cluster::Cluster(asio::any_io_executor executor, ClientOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

void Client::Cluster::stop() {
  stopped_ = true;
  nodes_.clear();  // each node's destructor closes its idle connections
}

Client& Client::Cluster::node(const std::string& address) {
  auto found = nodes_.find(address);
  if (found != nodes_.end()) return *found->second;
  ClientOptions options = options_;
  options.clusterNodes.clear();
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
  if (masters_.empty()) return std::nullopt;
  const auto key = keyOf(args);  // a command without a key goes to any master
  if (!key) return masters_.front();
  const std::uint16_t index = slots_[keySlot(*key)];
  if (index == 0) return std::nullopt;
  return masters_[index - 1];
}

asio::awaitable<Status> Client::Cluster::refresh(bool waitForGap) {
  if (std::shared_ptr<Joinable> joined = refreshing_) {
    co_await joined->done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return joined->status;
  }
  if (!masters_.empty() && Clock::now() - refreshedAt_ < kRefreshGap) {
    if (!waitForGap) co_return Ok{};
    // A node that refused may have been replaced since the last fetch: fetch once the gap is over.
    asio::steady_timer gap(executor_, refreshedAt_ + kRefreshGap);
    co_await gap.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return co_await refresh(false);
  }
  auto fetching = std::make_shared<Joinable>(executor_);
  refreshing_ = fetching;
  fetching->status = co_await fetch();
  refreshedAt_ = Clock::now();
  refreshing_.reset();
  fetching->done.cancel();
  co_return fetching->status;
}

asio::awaitable<Status> Client::Cluster::fetch() {
  // The masters known, then the seeds: any node of the cluster knows the whole map.
  std::vector<std::string> candidates = masters_;
  for (const auto& seed : options_.clusterNodes) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
      candidates.push_back(seed);
    }
  }
  Error last{"redis: cluster: no node to ask for the slot map"};
  for (const auto& address : candidates) {
    if (stopped_) co_return Error{"redis: client closed"};
    std::vector<std::string> ask{"cluster", "slots"};
    auto reply = co_await node(address).command(std::move(ask));
    if (!reply) {
      last = reply.error();
      continue;
    }
    if (auto applied = apply(*reply, address); !applied) {
      last = applied.error();
      continue;
    }
    co_return Ok{};
  }
  co_return Error{"redis: cluster: no slot map (" + last.text + ")"};
}

// "cluster slots" answers one array per range: start, end, then the master (host, port, id...)
// and its replicas.
Status Client::Cluster::apply(const Reply& slots, const std::string& from) {
  const Error bad{"redis: cluster: unexpected slot map from " + from};
  if (slots.kind != Reply::Kind::kArray) return bad;
  std::array<std::uint16_t, kSlotCount> map{};
  std::vector<std::string> masters;
  for (const Reply& range : slots.elements) {
    if (range.kind != Reply::Kind::kArray || range.elements.size() < 3) return bad;
    const Reply& first = range.elements[0];
    const Reply& last = range.elements[1];
    const Reply& master = range.elements[2];
    if (first.kind != Reply::Kind::kInteger || last.kind != Reply::Kind::kInteger ||
        first.integer < 0 || last.integer >= kSlotCount || first.integer > last.integer ||
        master.kind != Reply::Kind::kArray || master.elements.size() < 2 ||
        master.elements[0].kind != Reply::Kind::kString ||
        master.elements[1].kind != Reply::Kind::kInteger) {
      return bad;
    }
    std::string host = master.elements[0].text;
    if (host.empty() || host == "?") host = splitAddress(from)->host;
    std::string address = host + ":" + std::to_string(master.elements[1].integer);
    auto known = std::find(masters.begin(), masters.end(), address);
    if (known == masters.end()) known = masters.insert(masters.end(), std::move(address));
    const auto index = static_cast<std::uint16_t>(known - masters.begin() + 1);
    for (long long slot = first.integer; slot <= last.integer; ++slot) map[slot] = index;
  }
  if (masters.empty()) return Error{"redis: cluster: " + from + " serves no slot"};
  slots_ = map;
  masters_ = std::move(masters);
  return Ok{};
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
  // Before anything is sent, a failure leaves the command not run.
  auto notRun = [](Error failure) { return Attempt{std::move(failure), true}; };
  if (cluster->masters_.empty()) {
    if (auto fetched = co_await cluster->refresh(); !fetched) co_return notRun(fetched.error());
  }
  auto target = cluster->route(args);
  if (!target) {
    // A slot without a master: the map may be out of date.
    if (auto fetched = co_await cluster->refresh(); !fetched) co_return notRun(fetched.error());
    target = cluster->route(args);
    if (!target) {
      co_return notRun(Error{.text = "redis: cluster: slot " +
                                     std::to_string(keyOf(args) ? keySlot(*keyOf(args)) : 0) +
                                     " is served by no node",
                             .cause = Error::Cause::kUnreachable});
    }
  }
  bool asking = false;
  for (int tries = 1;; ++tries) {
    if (cluster->stopped_) co_return notRun(Error{"redis: client closed"});
    // A copy: `node` may be made anew while the command runs, and `args` is sent again on a retry.
    Attempt tried = co_await cluster->node(*target).attempt(args, when, asking, deadline);
    asking = false;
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
        (void)co_await cluster->refresh();  // the named node is used whatever the fetch gives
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
    (void)co_await cluster->refresh(true);
    if (auto rerouted = cluster->route(args)) target = std::move(rerouted);
  }
}

}  // namespace sablenote::store
