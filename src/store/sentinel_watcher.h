// SentinelWatcher: the Routing (routing.h) behind Redis Sentinel: the master that the sentinels
// name. A fetch asks the sentinels ("sentinel get-master-addr-by-name"), staggered (ask_round.h);
// the one that answers is asked first from then on. The watcher also keeps one subscription per
// sentinel to the failover announcements, and pings on it every kWatchPing: a sentinel that does
// not answer within kWatchPing counts as down, so a frozen one is noticed within about three
// seconds. A replica announced as being promoted is followed at once, for kPromotionWait even
// while the sentinels asked still name the old master.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "store/client.h"
#include "store/routing.h"

namespace sablenote::store {

struct Connection;  // store/connection.h

class SentinelWatcher final : public Routing {
 public:
  // REQUIRES: `options.sentinels` is not empty.
  SentinelWatcher(boost::asio::any_io_executor home, ClientOptions options);

  // Starts the subscriptions, unless done. Any thread.
  void watch() override;

 private:
  // Asks the sentinels in order, staggered (the one that answers moves to the front).
  boost::asio::awaitable<Status> fetch() override;
  // Closes the subscriptions.
  void stopHere() override;

  void follow(const std::string& address);
  static boost::asio::awaitable<void> watchOne(std::shared_ptr<SentinelWatcher> watcher,
                                               std::string address);
  boost::asio::awaitable<Result<std::shared_ptr<Connection>>> subscribe(const std::string& address);
  // Reads the announcements and pings, until the link fails or the routing stops.
  boost::asio::awaitable<void> listen(Connection& link, const std::string& address);
  void hear(const std::string& channel, const std::string& payload);

  std::atomic<bool> watching_ = false;

  // Everything below is touched on the home executor only.
  std::vector<std::string> sentinels_;  // "host:port", the last one that answered first
  std::string promoted_;                // the replica being promoted, followed until promotedUntil_
  std::chrono::steady_clock::time_point promotedUntil_{};
  std::map<std::string, std::shared_ptr<Connection>> watchLinks_;  // each subscription's link
  std::vector<boost::asio::steady_timer*> watchPauses_;            // each subscription's pause
  int watchesUp_ = 0;                                              // the subscriptions in place now
  bool watchesLost_ = false;  // every subscription broke, and none is back yet
};

}  // namespace sablenote::store
