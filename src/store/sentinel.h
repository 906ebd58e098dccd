// Client::Sentinel: the store client behind Redis Sentinel (inside the store library only).
//
// It learns the master's address from the sentinels ("sentinel get-master-addr-by-name", asked in
// order, kSentinelDeadline each; the first that answers moves to the front) and sends every
// command through one single-server Client for that address, whose new connections check "role".
// The address is asked again, at most once per kRediscoverGap (concurrent askers share one), when
// a command meets no master (refused connect, "role" not master, broken connection, a READONLY or
// LOADING reply). Each sentinel's failover announcements are followed on a subscription: the
// replica that a sentinel promotes is followed as soon as the promotion starts. On a new address
// the old master's client is stopped: its idle connections close, those in use close when their
// command ends. While every subscription is down (the sentinels may all be away), a command first
// asks the sentinels (the same discovery, at most once per kRediscoverGap) and fails, unsent, with
// a text that says no sentinel answered, even when a master is known; once one answers, commands
// go to the master it names. A broken subscription is tried again after a pause that grows from
// kWatchPauseFirst to kWatchPause. Same thread rules as Client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/client.h"

namespace sablenote::store {

struct Joinable;  // store/routed.h

inline constexpr auto kSentinelDeadline = std::chrono::seconds(1);  // one sentinel's answer
inline constexpr auto kRediscoverGap = std::chrono::milliseconds(100);
// The pause before subscribing again: kWatchPauseFirst, doubled after each failure up to
// kWatchPause, back to kWatchPauseFirst once a subscription holds.
inline constexpr auto kWatchPauseFirst = std::chrono::milliseconds(100);
inline constexpr auto kWatchPause = std::chrono::seconds(1);
// How long a replica announced as being promoted is followed although the sentinels asked still
// name the old master (they learn of the promotion up to a few seconds later).
inline constexpr auto kPromotionWait = std::chrono::seconds(5);
inline constexpr int kSentinelTries = 3;  // tries of one command: the first, then retries

struct Client::Sentinel : std::enable_shared_from_this<Sentinel> {
  Sentinel(boost::asio::any_io_executor executor, ClientOptions options);

  // Sends `args` as Client::commandThenWait does, to the master, retried as the header of
  // client.h says. Holds `sentinel` until it ends. The first call starts the subscription.
  static boost::asio::awaitable<Attempt> run(std::shared_ptr<Sentinel> sentinel,
                                             std::vector<std::string> args, WaitAfter when,
                                             Clock::time_point deadline);

  // Sends `commands` as Client::pipeline takes them, one after another (see sendInTurn), so that
  // each is retried by run()'s rule on its own.
  static boost::asio::awaitable<std::vector<Outcome>> runInTurn(
      std::shared_ptr<Sentinel> sentinel, std::vector<std::vector<std::string>> commands,
      Clock::time_point deadline);

  // Closes the master's idle connections and the subscription; later commands fail.
  void stop();

 private:
  struct Link;

  // Asks the sentinels for the master unless that was done within kRediscoverGap: then gives that
  // answer at once, or with `waitForGap` asks when the gap is over. Joins a discovery in progress.
  boost::asio::awaitable<Status> discover(bool waitForGap);
  boost::asio::awaitable<Status> ask();
  // Sends every command from now on to `address` ("host:port").
  void follow(const std::string& address);
  // Keeps a subscription to the failover announcements of the sentinel at `address`, until stop().
  static boost::asio::awaitable<void> watch(std::shared_ptr<Sentinel> sentinel,
                                            std::string address);
  boost::asio::awaitable<Status> subscribe(Link& link, const std::string& address);
  // Acts on one announcement.
  boost::asio::awaitable<void> hear(const std::string& channel, const std::string& payload);

  const boost::asio::any_io_executor executor_;
  const ClientOptions options_;  // the template of the master's client options
  bool stopped_ = false;
  bool watching_ = false;

  std::vector<std::string> sentinels_;  // "host:port", the last one that answered first
  std::string masterAddress_;           // empty: none known yet
  std::shared_ptr<Client> master_;

  std::chrono::steady_clock::time_point discoveredAt_{};
  Status discovered_ = Ok{};               // how the last discovery ended
  std::shared_ptr<Joinable> discovering_;  // the discovery in progress, if any
  std::string promoted_;  // the replica being promoted, followed until promotedUntil_
  std::chrono::steady_clock::time_point promotedUntil_{};
  std::map<std::string, std::shared_ptr<Link>> watchLinks_;  // each subscription's connection
  std::vector<boost::asio::steady_timer*> watchPauses_;      // each subscription's pause
  int watchesUp_ = 0;         // the subscriptions in place now; 0: every sentinel may be away
  bool watchesLost_ = false;  // every subscription broke, and none is back yet
};

}  // namespace sablenote::store
