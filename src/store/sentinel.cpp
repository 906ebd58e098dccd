#include "store/sentinel.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "store/command.h"
#include "store/routed.h"

namespace sablenote::store {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The announcements the subscriptions listen to, in the order a failover makes them. The sentinel
// that leads the failover says which replica it promotes as it sends it "replicaof no one"
// ("+failover-state-wait-promotion"), and names it as the master once it has seen the promotion,
// up to a second later ("+failover-state-reconf-slaves"); the other sentinels learn of it a few
// seconds later still ("+switch-master"). The old master of a planned failover keeps taking writes
// for about ten seconds, and what it takes after the promotion is lost: its replicas are about to
// copy the new master. So the client follows the promoted replica at the first announcement.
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

// An error reply that says the server cannot take a write or any command now: a replica
// (READONLY) or a server loading its data (LOADING). The command did not run.
bool notMasterNow(const Error& error) {
  return error.text.starts_with("READONLY") || error.text.starts_with("LOADING");
}

}  // namespace

// One connection to a sentinel: its own, not pooled, every step under a deadline (a far one for
// the subscription's wait for news). Closing the socket ends whatever waits on it.
struct Client::Sentinel::Link {
  explicit Link(const asio::any_io_executor& executor) : socket(executor), timer(executor) {}

  template <class Op>
  auto timed(Clock::time_point deadline, Op&& op) {
    timer.expires_at(deadline);
    return asio::experimental::make_parallel_group(std::forward<Op>(op),
                                                   timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }

  // Connects to `address` and sends "auth" when `password` is not empty.
  asio::awaitable<Status> open(const std::string& address, const std::string& password,
                               Clock::time_point deadline) {
    const std::string what = "sentinel " + address + ": ";
    auto split = splitAddress(address);
    if (!split) co_return Error{what + "not host:port"};
    tcp::resolver resolver(socket.get_executor());
    auto [order, ec, endpoints, timerError] = co_await timed(
        deadline, resolver.async_resolve(split->host, std::to_string(split->port),
                                         tcp::resolver::numeric_service, asio::deferred));
    if (order[0] == 1 && ec) co_return Error{what + "deadline passed"};
    if (ec) co_return Error{what + ec.message()};
    auto [order2, ec2, endpoint, timerError2] =
        co_await timed(deadline, asio::async_connect(socket, endpoints, asio::deferred));
    if (order2[0] == 1 && ec2) co_return Error{what + "deadline passed"};
    if (ec2) co_return Error{what + ec2.message()};
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    if (password.empty()) co_return Ok{};
    // (A named vector: GCC 12 cannot keep an initializer list's array across a co_await.)
    const std::vector<std::string> command{"auth", password};
    auto auth = co_await exchange(command, deadline, what);
    if (!auth) co_return auth.error();
    co_return Ok{};
  }

  // Sends one command and reads its reply; an error reply is a failure. `what` begins its texts.
  asio::awaitable<Result<Reply>> exchange(const std::vector<std::string>& args,
                                          Clock::time_point deadline, const std::string& what) {
    auto request = formatCommand(args);
    if (!request) co_return request.error();
    auto [order, ec, written, timerError] =
        co_await timed(deadline, asio::async_write(socket, asio::buffer(*request), asio::deferred));
    if (order[0] == 1 && ec) co_return Error{what + "write: deadline passed"};
    if (ec) co_return Error{what + "write: " + ec.message()};
    auto reply = co_await read(deadline, what);
    if (!reply) co_return reply.error();
    if (reply->kind == Reply::Kind::kError) co_return Error{what + reply->text};
    co_return std::move(*reply);
  }

  asio::awaitable<Result<Reply>> read(Clock::time_point deadline, const std::string& what) {
    for (;;) {
      auto next = reader.next();
      if (!next) co_return next.error();
      if (*next) co_return std::move(**next);
      auto [order, ec, size, timerError] =
          co_await timed(deadline, socket.async_read_some(asio::buffer(buffer), asio::deferred));
      if (order[0] == 1 && ec) co_return Error{what + "read: deadline passed"};
      if (ec == asio::error::eof) co_return Error{what + "connection closed by the sentinel"};
      if (ec) co_return Error{what + "read: " + ec.message()};
      if (auto fed = reader.feed(buffer.data(), size); !fed) co_return fed.error();
    }
  }

  void close() {
    error_code ignored;
    socket.close(ignored);
  }

  tcp::socket socket;
  asio::steady_timer timer;
  ReplyReader reader;
  std::array<char, 4096> buffer;
};

Client::Sentinel::Sentinel(asio::any_io_executor executor, ClientOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      sentinels_(options_.sentinels) {}

void Client::Sentinel::stop() {
  stopped_ = true;
  if (master_) master_->closeConnections();
  master_.reset();
  for (auto& [address, link] : watchLinks_) link->close();
  watchLinks_.clear();
  for (auto* pause : watchPauses_) pause->cancel();
}

void Client::Sentinel::follow(const std::string& address) {
  if (stopped_ || (master_ && address == masterAddress_)) return;
  if (master_) {
    // Idle connections to the old master close now; those in use are not given back.
    master_->closeConnections();
    log::print("redis: sentinel: master", options_.sentinelMaster, "moved from", masterAddress_,
               "to", address);
  } else {
    log::print("redis: sentinel: master", options_.sentinelMaster, "is at", address);
  }
  ClientOptions options = options_;
  options.sentinels.clear();
  options.requireMaster = true;
  if (auto split = splitAddress(address)) {
    options.host = split->host;
    options.port = split->port;
  } else {
    options.port = -1;  // refused on connect with "invalid port"
  }
  master_ = std::make_shared<Client>(executor_, std::move(options));
  masterAddress_ = address;
}

asio::awaitable<Status> Client::Sentinel::discover(bool waitForGap) {
  if (std::shared_ptr<Joinable> joined = discovering_) {
    co_await joined->done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return joined->status;
  }
  if (Clock::now() - discoveredAt_ < kRediscoverGap) {
    if (!waitForGap) co_return discovered_;
    asio::steady_timer gap(executor_, discoveredAt_ + kRediscoverGap);
    co_await gap.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return co_await discover(false);
  }
  auto asking = std::make_shared<Joinable>(executor_);
  discovering_ = asking;
  asking->status = co_await ask();
  discoveredAt_ = Clock::now();
  discovered_ = asking->status;
  discovering_.reset();
  asking->done.cancel();
  co_return asking->status;
}

asio::awaitable<Status> Client::Sentinel::ask() {
  const std::string& name = options_.sentinelMaster;
  Error last{"no sentinel to ask"};
  // A copy: the list is reordered below, and a sentinel may be asked while another call reads it.
  const std::vector<std::string> candidates = sentinels_;
  for (const auto& address : candidates) {
    if (stopped_) co_return Error{"redis: client closed"};
    Link link(executor_);
    if (!link.reader.valid()) co_return Error{"redis: out of memory"};
    const auto deadline = Clock::now() + kSentinelDeadline;
    const std::string what = "sentinel " + address + ": ";
    Result<Reply> reply = Error{};
    if (auto opened = co_await link.open(address, options_.sentinelPassword, deadline); !opened) {
      reply = opened.error();
    } else {
      const std::vector<std::string> command{"sentinel", "get-master-addr-by-name", name};
      reply = co_await link.exchange(command, deadline, what);
    }
    link.close();
    if (!reply) {
      last = reply.error();
      continue;
    }
    if (reply->kind == Reply::Kind::kNil) {
      last = Error{what + "no master named \"" + name + "\""};
      continue;
    }
    if (reply->kind != Reply::Kind::kArray || reply->elements.size() != 2 ||
        reply->elements[0].kind != Reply::Kind::kString ||
        reply->elements[1].kind != Reply::Kind::kString) {
      last = Error{what + "unexpected reply to get-master-addr-by-name"};
      continue;
    }
    // The sentinel that answered is asked first from now on.
    auto at = std::find(sentinels_.begin(), sentinels_.end(), address);
    if (at != sentinels_.end()) std::rotate(sentinels_.begin(), at, at + 1);
    const std::string named = reply->elements[0].text + ":" + reply->elements[1].text;
    if (!promoted_.empty() && named != promoted_ && Clock::now() < promotedUntil_) {
      co_return Ok{};  // this sentinel has not heard of the promotion yet: keep to the new master
    }
    promoted_.clear();
    follow(named);
    co_return Ok{};
  }
  co_return Error{"redis: no sentinel answered for master \"" + name + "\" (" + last.text + ")"};
}

asio::awaitable<Status> Client::Sentinel::subscribe(Link& link, const std::string& address) {
  const auto deadline = Clock::now() + kSentinelDeadline;
  const std::string what = "sentinel " + address + ": ";
  if (auto opened = co_await link.open(address, options_.sentinelPassword, deadline); !opened) {
    co_return opened.error();
  }
  const std::vector<std::string> command{"subscribe", std::string(kPromoting),
                                         std::string(kReconfiguring), std::string(kSwitchMaster)};
  auto request = formatCommand(command);
  if (!request) co_return request.error();
  auto [order, ec, written, timerError] = co_await link.timed(
      deadline, asio::async_write(link.socket, asio::buffer(*request), asio::deferred));
  if (ec) co_return Error{what + "subscribe: " + ec.message()};
  for (std::size_t i = 1; i < command.size(); ++i) {
    auto confirmed = co_await link.read(deadline, what);
    if (!confirmed) co_return confirmed.error();
    if (confirmed->kind != Reply::Kind::kArray) co_return Error{what + "subscribe refused"};
  }
  co_return Ok{};
}

asio::awaitable<void> Client::Sentinel::hear(const std::string& channel,
                                             const std::string& payload) {
  const auto said = words(payload);
  const std::string& name = options_.sentinelMaster;
  if (channel == kPromoting && said.size() == 8 && said[0] == "slave" && said[5] == name) {
    // "slave <ip>:<port> <ip> <port> @ <name> <master ip> <master port>"
    promoted_ = std::string(said[2]) + ":" + std::string(said[3]);
    promotedUntil_ = Clock::now() + kPromotionWait;
    follow(promoted_);
  } else if (channel == kReconfiguring && said.size() == 4 && said[1] == name) {
    // "master <name> <ip> <port>": the leader names the promoted replica from now on.
    (void)co_await discover(true);
  } else if (channel == kSwitchMaster && said.size() == 5 && said[0] == name) {
    // "<name> <old ip> <old port> <new ip> <new port>"
    const std::string named = std::string(said[3]) + ":" + std::string(said[4]);
    if (named == promoted_) promoted_.clear();
    follow(named);
  }
}

asio::awaitable<void> Client::Sentinel::watch(std::shared_ptr<Sentinel> sentinel,
                                              std::string address) {
  asio::steady_timer pause(sentinel->executor_);
  sentinel->watchPauses_.push_back(&pause);
  struct Forget {
    Sentinel& sentinel;
    asio::steady_timer* pause;
    ~Forget() { std::erase(sentinel.watchPauses_, pause); }
  } forget{*sentinel, &pause};
  const std::string what = "sentinel " + address + ": ";
  const std::string& name = sentinel->options_.sentinelMaster;
  bool resubscribed = false;
  Clock::duration wait = kWatchPauseFirst;
  while (!sentinel->stopped_) {
    auto link = std::make_shared<Link>(sentinel->executor_);
    if (!link->reader.valid()) co_return;
    sentinel->watchLinks_[address] = link;
    if (auto subscribed = co_await sentinel->subscribe(*link, address); subscribed) {
      ++sentinel->watchesUp_;
      if (std::exchange(sentinel->watchesLost_, false)) {
        log::print("redis: sentinel: subscribed again to", address, "for master", name);
      }
      wait = kWatchPauseFirst;
      // An announcement may have been missed while this subscription was down.
      if (resubscribed && !sentinel->stopped_) (void)co_await sentinel->discover(true);
      resubscribed = true;
      for (;;) {
        auto message = co_await link->read(Clock::time_point::max(), what);
        if (!message || sentinel->stopped_) break;
        // ["message", channel, payload]
        if (message->kind != Reply::Kind::kArray || message->elements.size() != 3) continue;
        co_await sentinel->hear(message->elements[1].text, message->elements[2].text);
      }
      if (--sentinel->watchesUp_ == 0 && !sentinel->stopped_) {
        sentinel->watchesLost_ = true;
        log::print("redis: sentinel: lost the last sentinel subscription for master", name,
                   "(" + address + "); commands ask the sentinels first until one answers");
      }
    }
    link->close();
    if (sentinel->stopped_) co_return;
    pause.expires_after(wait);
    wait = std::min<Clock::duration>(wait * 2, kWatchPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Client::Attempt> Client::Sentinel::run(std::shared_ptr<Sentinel> sentinel,
                                                       std::vector<std::string> args,
                                                       WaitAfter when, Clock::time_point deadline) {
  // Before anything is sent, a failure leaves the command not run.
  auto notRun = [](Error failure) { return Attempt{std::move(failure), true}; };
  if (!sentinel->watching_) {
    sentinel->watching_ = true;
    for (const auto& address : sentinel->sentinels_) {
      asio::co_spawn(sentinel->executor_, watch(sentinel, address),
                     log::ExitOnException{"redis: sentinel subscription failed"});
    }
  }
  for (int tries = 1;; ++tries) {
    if (sentinel->stopped_) co_return notRun(Error{"redis: client closed"});
    if (sentinel->watchesUp_ == 0) {
      // Every subscription is down: the sentinels may all be away. The command goes out only if
      // one answers now (or did within kRediscoverGap), so that none answering fails it even with
      // a master known.
      if (auto found = co_await sentinel->discover(false); !found) co_return notRun(found.error());
    }
    if (!sentinel->master_) {
      if (auto found = co_await sentinel->discover(true); !found) co_return notRun(found.error());
      if (!sentinel->master_) co_return notRun(Error{"redis: client closed"});
    }
    // Held while the command runs: the master may be replaced meanwhile.
    std::shared_ptr<Client> master = sentinel->master_;
    // A copy: it may be resent.
    Attempt tried = co_await master->attempt(args, when, false, deadline);
    if (tried.result && sentinel->master_ && master != sentinel->master_) {
      // The master was replaced while the command ran, which may then have run on the old master
      // after the new one was promoted: its change is lost when the old master becomes a
      // replica. A command that may run twice runs again on the new master; a "getdel" that took
      // a message takes it there too, lest it be read a second time.
      const CommandTraits& traits = traitsOf(args);
      if (traits.repeatable && tries < kSentinelTries) continue;
      if (traits.takes && tried.result->reply.kind != Reply::Kind::kNil) {
        std::shared_ptr<Client> now = sentinel->master_;
        (void)co_await now->attempt(args, WaitAfter::kNever, false);
      }
    }
    if (tried.result || tries >= kSentinelTries) co_return tried;
    const Error& failure = tried.result.error();
    const bool retry = (failure.cause == Error::Cause::kReply && notMasterNow(failure)) ||
                       mayRetry(failure, tried.notRun, args);
    if (!retry) co_return tried;
    // The master may have failed over: ask who it is now, unless a newer answer is already in.
    if (master == sentinel->master_) {
      if (auto found = co_await sentinel->discover(true); !found) {
        co_return Attempt{found.error(), tried.notRun};
      }
    }
  }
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
