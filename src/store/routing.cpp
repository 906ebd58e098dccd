#include "store/routing.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "store/command.h"
#include "store/connection.h"
#include "store/routed.h"

namespace sablenote::store {

namespace {

// The announcements the subscriptions listen to, in the order a failover makes them. The sentinel
// that leads the failover says which replica it promotes as it sends it "replicaof no one"
// ("+failover-state-wait-promotion"), and names it as the master once it has seen the promotion,
// up to a second later ("+failover-state-reconf-slaves"); the other sentinels learn of it a few
// seconds later still ("+switch-master"). The old master of a planned failover keeps taking writes
// for about ten seconds, and what it takes after the promotion is lost: its replicas are about to
// copy the new master. So the lanes follow the promoted replica at the first announcement.
constexpr std::string_view kPromoting = "+failover-state-wait-promotion";
constexpr std::string_view kReconfiguring = "+failover-state-reconf-slaves";
constexpr std::string_view kSwitchMaster = "+switch-master";

// The words of `text`, split at single spaces.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto space = text.find(' ');
    out.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

// Where `address` ("host:port") is, prepared with `password`; `what` begins the texts of failures
// to reach it.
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

// Sends `args` on `link` and reads the reply by `deadline`; an error reply is a failure.
asio::awaitable<Result<Reply>> ask(Connection& link, const std::vector<std::string>& args,
                                   Clock::time_point deadline) {
  auto request = formatCommand(args);
  if (!request) co_return request.error();
  if (auto written = co_await link.write(*request, deadline); !written) co_return written.error();
  auto reply = co_await link.readReply(deadline);
  if (!reply) co_return reply.error();
  if (reply->kind == Reply::Kind::kError) co_return failure(Error::Cause::kReply, reply->text);
  co_return std::move(*reply);
}

// "cluster slots" answers one array per range: start, end, then the master (host, port, id...)
// and its replicas. The map they make, or a failure when the reply is not one.
Result<std::shared_ptr<const SlotMap>> parseSlots(const Reply& slots, const std::string& from) {
  const Error bad{"redis: cluster: unexpected slot map from " + from};
  if (slots.kind != Reply::Kind::kArray) return bad;
  auto map = std::make_shared<SlotMap>();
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
    auto& masters = map->masters;
    auto known = std::find(masters.begin(), masters.end(), address);
    if (known == masters.end()) known = masters.insert(masters.end(), std::move(address));
    const auto index = static_cast<std::uint16_t>(known - masters.begin() + 1);
    for (long long slot = first.integer; slot <= last.integer; ++slot) map->slots[slot] = index;
  }
  if (map->masters.empty()) return Error{"redis: cluster: " + from + " serves no slot"};
  return std::shared_ptr<const SlotMap>(std::move(map));
}

void closeLink(Connection& link) {
  error_code ignored;
  link.socket.close(ignored);
}

// The connections that the questions of one round opened: once the round is won they are closed,
// which ends the questions still waiting on them.
struct Links {
  bool closed = false;
  std::vector<std::shared_ptr<Connection>> open;

  // Keeps `link` to be closed with the others; closes it at once when the round is over.
  void add(const std::shared_ptr<Connection>& link) {
    if (closed) {
      closeLink(*link);
    } else {
      open.push_back(link);
    }
  }
  void closeAll() {
    closed = true;
    for (auto& link : open) closeLink(*link);
    open.clear();
  }
};

// The first good answer of a round: the index of the candidate that gave it, and what it gave.
template <class T>
struct Won {
  std::size_t index = 0;
  T value;
};

// One round of questions, shared by the coroutine that leads it and each question's own.
template <class T>
struct Round {
  explicit Round(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;  // cancelled whenever a question ends
  std::optional<Won<T>> won;
  std::size_t asking = 0;  // the questions started and not yet ended
  Error last{"nothing to ask"};
  Links links;
};

template <class T, class AskOne>
asio::awaitable<void> askInRound(std::shared_ptr<Round<T>> round, std::size_t index,
                                 std::string address, AskOne askOne) {
  Result<T> got = co_await askOne(address, round->links);
  --round->asking;
  if (got && !round->won) {
    round->won = Won<T>{index, std::move(*got)};
  } else if (!got) {
    round->last = got.error();
  }
  round->wake.cancel();
}

// Asks `candidates`, each with `askOne(address, links)`, which gives a Result<T>, bounds its own
// wait, and adds each connection it opens to `links`. The first is asked at once, each next one
// kAskStagger after the one before, or at once when every one asked so far has failed. The first
// good answer wins, and the questions still waiting are ended. Otherwise the last failure. Runs on
// `home`, where every question runs too.
template <class T, class AskOne>
asio::awaitable<Result<Won<T>>> firstAnswer(asio::any_io_executor home,
                                            const std::vector<std::string>& candidates,
                                            AskOne askOne) {
  auto round = std::make_shared<Round<T>>(home);
  std::size_t next = 0;
  Clock::time_point nextAt = Clock::now();
  // Each turn starts a question or waits for one to end (each is bounded) or for the stagger.
  while (!round->won) {
    if (next < candidates.size() && (round->asking == 0 || Clock::now() >= nextAt)) {
      ++round->asking;
      asio::co_spawn(home, askInRound<T>(round, next, candidates[next], askOne),
                     log::ExitOnException{"redis: routing question failed"});
      ++next;
      nextAt = Clock::now() + kAskStagger;
      continue;
    }
    if (round->asking == 0) break;  // every candidate was asked, and each failed
    round->wake.expires_at(next < candidates.size() ? nextAt : Clock::time_point::max());
    co_await round->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  round->links.closeAll();
  if (!round->won) co_return round->last;
  co_return std::move(*round->won);
}

}  // namespace

std::optional<std::string> SlotMap::route(const std::vector<std::string>& args) const {
  if (masters.empty()) return std::nullopt;
  const auto key = keyOf(args);  // a command without a key goes to any master
  if (!key) return masters.front();
  const std::uint16_t index = slots[keySlot(*key)];
  if (index == 0) return std::nullopt;
  return masters[index - 1];
}

// --- the owner and its snapshots ---

std::shared_ptr<Routing> Routing::make(asio::any_io_executor home, const ClientOptions& options) {
  if (options.clusterNodes.empty() && options.sentinels.empty()) return nullptr;
  return std::make_shared<Routing>(std::move(home), options);
}

Routing::Routing(asio::any_io_executor home, ClientOptions options)
    : home_(std::move(home)),
      options_(std::move(options)),
      sentinel_(options_.clusterNodes.empty()),
      published_(std::make_shared<const RoutingSnapshot>()),
      sentinels_(options_.sentinels) {}

void Routing::publish(RoutingSnapshot next) {
  published_.store(std::make_shared<const RoutingSnapshot>(std::move(next)));
}

void Routing::stop() {
  asio::dispatch(home_, [self = shared_from_this()] { self->stopHere(); });
}

void Routing::stopHere() {
  stopped_ = true;
  for (auto& [address, link] : watchLinks_) {
    error_code ignored;
    link->socket.close(ignored);
  }
  watchLinks_.clear();
  for (auto* pause : watchPauses_) pause->cancel();
}

// What a refresh asked from another executor waits on there.
struct Routing::Answer {
  explicit Answer(const asio::any_io_executor& executor) : ready(executor) {}
  asio::steady_timer ready;  // cancelled once `status` is set
  std::optional<Status> status;
};

asio::awaitable<Status> Routing::refresh(Clock::time_point deadline, bool waitForGap) {
  const std::string_view what =
      sentinel_ ? "redis: sentinel: master address: " : "redis: cluster: slot map: ";
  if (Clock::now() >= deadline) co_return deadlinePassed(what);
  // The fetch runs at home on its own, even for an asker at home: it must not end with the asker
  // that started it, whose deadline may come first.
  auto asker = co_await asio::this_coro::executor;
  auto answer = std::make_shared<Answer>(asker);
  answer->ready.expires_at(deadline);
  asio::co_spawn(home_, relay(shared_from_this(), waitForGap, asker, answer),
                 log::ExitOnException{"redis: routing refresh failed"});
  auto [waited] = co_await answer->ready.async_wait(asio::as_tuple(asio::use_awaitable));
  if (answer->status) co_return std::move(*answer->status);
  if (!waited) co_return deadlinePassed(what);
  co_return Error{"redis: client closed"};
}

void Routing::refreshSoon(bool waitForGap) {
  asio::co_spawn(
      home_,
      [self = shared_from_this(), waitForGap]() -> asio::awaitable<void> {
        (void)co_await self->refreshHere(waitForGap);
      },
      log::ExitOnException{"redis: routing refresh failed"});
}

// Runs a refresh at home for an asker elsewhere, and posts the answer back to the asker's
// executor; an asker gone meanwhile is not waited for.
asio::awaitable<void> Routing::relay(std::shared_ptr<Routing> routing, bool waitForGap,
                                     asio::any_io_executor asker, std::weak_ptr<Answer> answer) {
  Status status = co_await routing->refreshHere(waitForGap);
  asio::post(asker, [answer = std::move(answer), status = std::move(status)]() mutable {
    if (auto waiting = answer.lock()) {
      waiting->status = std::move(status);
      waiting->ready.cancel();
    }
  });
}

asio::awaitable<Status> Routing::refreshHere(bool waitForGap) {
  if (std::shared_ptr<Joinable> joined = fetching_) {
    co_await joined->done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return joined->status;
  }
  // A cluster without a map fetches whenever asked; otherwise fetches are kFetchGap apart.
  const bool known = sentinel_ || current()->map;
  if (known && Clock::now() - fetchedAt_ < kFetchGap) {
    if (!waitForGap) {
      if (!sentinel_) co_return Ok{};  // the map in hand serves until the next fetch
      co_return fetched_;
    }
    // A node that refused may have been replaced since the last fetch: fetch once the gap is over.
    asio::steady_timer gap(home_, fetchedAt_ + kFetchGap);
    co_await gap.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return co_await refreshHere(false);
  }
  auto fetching = std::make_shared<Joinable>(home_);
  fetching_ = fetching;
  if (sentinel_) {
    fetching->status = co_await askSentinels();
  } else {
    fetching->status = co_await fetchSlots();
  }
  fetchedAt_ = Clock::now();
  fetched_ = fetching->status;
  fetching_.reset();
  fetching->done.cancel();
  co_return fetching->status;
}

// --- a cluster's slot map ---

asio::awaitable<Status> Routing::fetchSlots() {
  // The masters known, then the seeds: any node of the cluster knows the whole map.
  std::vector<std::string> candidates;
  if (auto map = current()->map) candidates = map->masters;
  for (const auto& seed : options_.clusterNodes) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
      candidates.push_back(seed);
    }
  }
  auto askOne = [self = shared_from_this()](
                    const std::string& address,
                    Links& links) -> asio::awaitable<Result<std::shared_ptr<const SlotMap>>> {
    if (self->stopped_) co_return Error{"redis: client closed"};
    const auto deadline = Clock::now() + kSlotsDeadline;
    auto link = co_await openConnection(
        self->home_,
        endpointOf(address, self->options_.password, "redis: connect " + address + ": "), deadline);
    if (!link) co_return link.error();
    links.add(*link);
    const std::vector<std::string> command{"cluster", "slots"};
    auto reply = co_await ask(**link, command, deadline);
    closeLink(**link);
    if (!reply) co_return reply.error();
    co_return parseSlots(*reply, address);
  };
  auto won = co_await firstAnswer<std::shared_ptr<const SlotMap>>(home_, candidates, askOne);
  if (stopped_) co_return Error{"redis: client closed"};
  if (!won) co_return Error{"redis: cluster: no slot map (" + won.error().text + ")"};
  RoutingSnapshot next = *current();
  next.map = std::move(won->value);
  publish(std::move(next));
  co_return Ok{};
}

// --- the master that the sentinels name ---

void Routing::follow(const std::string& address) {
  auto now = current();
  if (stopped_ || now->master == address) return;
  if (!now->master.empty()) {
    log::print("redis: sentinel: master", options_.sentinelMaster, "moved from", now->master, "to",
               address);
  } else {
    log::print("redis: sentinel: master", options_.sentinelMaster, "is at", address);
  }
  RoutingSnapshot next = *now;
  next.master = address;
  publish(std::move(next));
}

asio::awaitable<Status> Routing::askSentinels() {
  const std::string& name = options_.sentinelMaster;
  auto askOne = [self = shared_from_this()](const std::string& address,
                                            Links& links) -> asio::awaitable<Result<std::string>> {
    const std::string& name = self->options_.sentinelMaster;
    const std::string what = "sentinel " + address + ": ";
    if (self->stopped_) co_return Error{"redis: client closed"};
    const auto deadline = Clock::now() + kSentinelDeadline;
    auto link = co_await openConnection(
        self->home_, endpointOf(address, self->options_.sentinelPassword, ""), deadline);
    if (!link) co_return Error{what + link.error().text};
    links.add(*link);
    const std::vector<std::string> command{"sentinel", "get-master-addr-by-name", name};
    auto reply = co_await ask(**link, command, deadline);
    closeLink(**link);
    if (!reply) co_return Error{what + reply.error().text};
    if (reply->kind == Reply::Kind::kNil) {
      co_return Error{what + "no master named \"" + name + "\""};
    }
    if (reply->kind != Reply::Kind::kArray || reply->elements.size() != 2 ||
        reply->elements[0].kind != Reply::Kind::kString ||
        reply->elements[1].kind != Reply::Kind::kString) {
      co_return Error{what + "unexpected reply to get-master-addr-by-name"};
    }
    co_return reply->elements[0].text + ":" + reply->elements[1].text;
  };
  // A copy: the list is reordered below.
  const std::vector<std::string> candidates = sentinels_;
  auto won = co_await firstAnswer<std::string>(home_, candidates, askOne);
  if (stopped_) co_return Error{"redis: client closed"};
  if (!won) {
    co_return Error{"redis: no sentinel answered for master \"" + name + "\" (" + won.error().text +
                    ")"};
  }
  // The sentinel that answered is asked first from now on.
  auto at = std::find(sentinels_.begin(), sentinels_.end(), candidates[won->index]);
  if (at != sentinels_.end()) std::rotate(sentinels_.begin(), at, at + 1);
  const std::string& named = won->value;
  if (!promoted_.empty() && named != promoted_ && Clock::now() < promotedUntil_) {
    co_return Ok{};  // this sentinel has not heard of the promotion yet: keep to the new master
  }
  promoted_.clear();
  follow(named);
  co_return Ok{};
}

void Routing::watch() {
  if (!sentinel_ || watching_.exchange(true)) return;
  for (const auto& address : options_.sentinels) {
    asio::co_spawn(home_, watchOne(shared_from_this(), address),
                   log::ExitOnException{"redis: sentinel subscription failed"});
  }
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Routing::subscribe(
    const std::string& address) {
  const auto deadline = Clock::now() + kSentinelDeadline;
  const std::string what = "sentinel " + address + ": ";
  auto link =
      co_await openConnection(home_, endpointOf(address, options_.sentinelPassword, ""), deadline);
  if (!link) co_return Error{what + link.error().text};
  const std::vector<std::string> command{"subscribe", std::string(kPromoting),
                                         std::string(kReconfiguring), std::string(kSwitchMaster)};
  auto request = formatCommand(command);
  if (!request) co_return request.error();
  if (auto written = co_await (*link)->write(*request, deadline); !written)
    co_return Error{what + written.error().text};
  for (std::size_t i = 1; i < command.size(); ++i) {
    auto confirmed = co_await (*link)->readReply(deadline);
    if (!confirmed) co_return Error{what + confirmed.error().text};
    if (confirmed->kind != Reply::Kind::kArray) co_return Error{what + "subscribe refused"};
  }
  co_return std::move(*link);
}

asio::awaitable<void> Routing::listen(Connection& link, const std::string& address) {
  const std::string& name = options_.sentinelMaster;
  const std::string ping = "*1\r\n$4\r\nping\r\n";
  for (;;) {
    // A ping, answered within kWatchPing; the announcements that come meanwhile are acted on.
    const auto pingedAt = Clock::now();
    if (auto written = co_await link.write(ping, pingedAt + kWatchPing); !written || stopped_) {
      co_return;
    }
    bool answered = false;
    for (;;) {
      // Once answered, the next ping goes kWatchPing after this one.
      auto message = co_await link.readReply(pingedAt + kWatchPing);
      if (stopped_) co_return;
      if (!message) {
        if (answered && message.error().cause == Error::Cause::kDeadline) break;
        if (!answered && message.error().cause == Error::Cause::kDeadline) {
          log::print("redis: sentinel:", address, "answered no ping within 1 s (master",
                     name + ")");
        }
        co_return;
      }
      // ["pong", ""] while subscribed; ["message", channel, payload] for an announcement.
      if (message->kind != Reply::Kind::kArray || message->elements.empty()) continue;
      const std::string& kind = message->elements[0].text;
      if (kind == "pong") {
        answered = true;
      } else if (kind == "message" && message->elements.size() == 3) {
        hear(message->elements[1].text, message->elements[2].text);
      }
    }
  }
}

void Routing::hear(const std::string& channel, const std::string& payload) {
  const auto said = words(payload);
  const std::string& name = options_.sentinelMaster;
  if (channel == kPromoting && said.size() == 8 && said[0] == "slave" && said[5] == name) {
    // "slave <ip>:<port> <ip> <port> @ <name> <master ip> <master port>"
    promoted_ = std::string(said[2]) + ":" + std::string(said[3]);
    promotedUntil_ = Clock::now() + kPromotionWait;
    follow(promoted_);
  } else if (channel == kReconfiguring && said.size() == 4 && said[1] == name) {
    // "master <name> <ip> <port>": the leader names the promoted replica from now on. Asked
    // beside the subscription, whose pings must go on meanwhile.
    refreshSoon(true);
  } else if (channel == kSwitchMaster && said.size() == 5 && said[0] == name) {
    // "<name> <old ip> <old port> <new ip> <new port>"
    const std::string named = std::string(said[3]) + ":" + std::string(said[4]);
    if (named == promoted_) promoted_.clear();
    follow(named);
  }
}

asio::awaitable<void> Routing::watchOne(std::shared_ptr<Routing> routing, std::string address) {
  asio::steady_timer pause(routing->home_);
  routing->watchPauses_.push_back(&pause);
  struct Forget {
    Routing& routing;
    asio::steady_timer* pause;
    ~Forget() { std::erase(routing.watchPauses_, pause); }
  } forget{*routing, &pause};
  const std::string& name = routing->options_.sentinelMaster;
  bool resubscribed = false;
  Clock::duration wait = kWatchPauseFirst;
  auto setWatched = [&routing](bool watched) {
    RoutingSnapshot next = *routing->current();
    next.watched = watched;
    routing->publish(std::move(next));
  };
  while (!routing->stopped_) {
    auto link = co_await routing->subscribe(address);
    if (link && !routing->stopped_) {
      routing->watchLinks_[address] = *link;
      if (++routing->watchesUp_ == 1) setWatched(true);
      if (std::exchange(routing->watchesLost_, false)) {
        log::print("redis: sentinel: subscribed again to", address, "for master", name);
      }
      wait = kWatchPauseFirst;
      // An announcement may have been missed while this subscription was down.
      if (resubscribed) (void)co_await routing->refreshHere(true);
      resubscribed = true;
      if (!routing->stopped_) co_await routing->listen(**link, address);
      routing->watchLinks_.erase(address);
      if (--routing->watchesUp_ == 0 && !routing->stopped_) {
        setWatched(false);
        routing->watchesLost_ = true;
        log::print("redis: sentinel: lost the last sentinel subscription for master", name,
                   "(" + address + "); commands ask the sentinels first until one answers");
      }
    }
    if (link) {
      error_code ignored;
      (*link)->socket.close(ignored);
    }
    if (routing->stopped_) co_return;
    pause.expires_after(wait);
    wait = std::min<Clock::duration>(wait * 2, kWatchPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace sablenote::store
