// Client::Sentinel: the store client behind Redis Sentinel (inside the store library only).
//
// It learns the master's address from the sentinels ("sentinel get-master-addr-by-name", asked in
// order, kSentinelDeadline each; the first that answers moves to the front) and sends every
// command through one single-server Client for that address, whose new connections check "role".
// The address is asked again, at most once per kRediscoverGap (concurrent askers share one), when
// a command meets no master (refused connect, "role" not master, broken connection, a READONLY or
// LOADING reply), and at once when a sentinel announces a failover on the subscription that the
// client keeps to one of them. On a new address the old master's client is stopped: its idle
// connections close, those in use close when their command ends. While no sentinel answers and
// no master is known, every command fails with a text that says so. Same thread rules as Client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "store/client.h"

namespace sablenote::store {

inline constexpr auto kSentinelDeadline = std::chrono::seconds(1);  // one sentinel's answer
inline constexpr auto kRediscoverGap = std::chrono::milliseconds(100);
inline constexpr auto kWatchPause = std::chrono::seconds(1);  // before subscribing again
inline constexpr int kSentinelTries = 3;  // tries of one command: the first, then retries

struct Client::Sentinel : std::enable_shared_from_this<Sentinel> {
  Sentinel(boost::asio::any_io_executor executor, ClientOptions options);

  // Sends `args` as Client::commandThenWait does, to the master, retried as the header of
  // client.h says. Holds `sentinel` until it ends. The first call starts the subscription.
  static boost::asio::awaitable<Result<WaitedReply>> run(std::shared_ptr<Sentinel> sentinel,
                                                         std::vector<std::string> args,
                                                         WaitAfter when);

  // Sends `commands` as Client::pipeline takes them, one after another (see sendInTurn), so that
  // each is retried by run()'s rule on its own.
  static boost::asio::awaitable<Result<std::vector<Reply>>> runInTurn(
      std::shared_ptr<Sentinel> sentinel, std::vector<std::vector<std::string>> commands);

  // Closes the master's idle connections and the subscription; later commands fail.
  void stop();

 private:
  struct Discovery;
  struct Link;

  // Asks the sentinels for the master unless that was done within kRediscoverGap: then gives that
  // answer at once, or with `waitForGap` asks when the gap is over. Joins a discovery in progress.
  boost::asio::awaitable<Status> discover(bool waitForGap);
  boost::asio::awaitable<Status> ask();
  // Sends every command from now on to `address` ("host:port").
  void follow(const std::string& address);
  // Keeps a subscription to the failover announcements of one sentinel, until stop().
  static boost::asio::awaitable<void> watch(std::shared_ptr<Sentinel> sentinel);
  boost::asio::awaitable<Status> subscribe(Link& link, const std::string& address);

  const boost::asio::any_io_executor executor_;
  const ClientOptions options_;  // the template of the master's client options
  bool stopped_ = false;
  bool watching_ = false;

  std::vector<std::string> sentinels_;  // "host:port", the last one that answered first
  std::string masterAddress_;           // empty: none known yet
  std::shared_ptr<Client> master_;

  std::chrono::steady_clock::time_point discoveredAt_{};
  Status discovered_ = Ok{};                // how the last discovery ended
  std::shared_ptr<Discovery> discovering_;  // the discovery in progress, if any
  std::shared_ptr<Link> watchLink_;         // the subscription's connection, while open
  boost::asio::steady_timer watchPause_;
};

}  // namespace sablenote::store
