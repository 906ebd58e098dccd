#include "store/sentinel_watcher.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "store/ask_round.h"
#include "store/connection.h"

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

}  // namespace

SentinelWatcher::SentinelWatcher(asio::any_io_executor home, ClientOptions options)
    : Routing(std::move(home), std::move(options), "redis: sentinel: master address: "),
      sentinels_(options_.sentinels) {}

void SentinelWatcher::stopHere() {
  for (auto& [address, link] : watchLinks_) link->close();
  watchLinks_.clear();
  for (auto* pause : watchPauses_) pause->cancel();
}

void SentinelWatcher::follow(const std::string& address) {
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

asio::awaitable<Status> SentinelWatcher::fetch() {
  const std::string& name = options_.sentinelMaster;
  auto askOne = [self = std::static_pointer_cast<SentinelWatcher>(shared_from_this())](
                    const std::string& address,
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
    (*link)->close();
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

void SentinelWatcher::watch() {
  if (watching_.exchange(true)) return;
  for (const auto& address : options_.sentinels) {
    asio::co_spawn(home_,
                   watchOne(std::static_pointer_cast<SentinelWatcher>(shared_from_this()), address),
                   log::ExitOnException{"redis: sentinel subscription failed"});
  }
}

asio::awaitable<Result<std::shared_ptr<Connection>>> SentinelWatcher::subscribe(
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

asio::awaitable<void> SentinelWatcher::listen(Connection& link, const std::string& address) {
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

void SentinelWatcher::hear(const std::string& channel, const std::string& payload) {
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

asio::awaitable<void> SentinelWatcher::watchOne(std::shared_ptr<SentinelWatcher> routing,
                                                std::string address) {
  asio::steady_timer pause(routing->home_);
  routing->watchPauses_.push_back(&pause);
  struct Forget {
    SentinelWatcher& routing;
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
    if (link) (*link)->close();
    if (routing->stopped_) co_return;
    pause.expires_after(wait);
    wait = std::min<Clock::duration>(wait * 2, kWatchPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace sablenote::store
