// Client::SentinelPolicy: how a lane's routed client (routed.h) routes behind Redis Sentinel
// (inside the store library only).
//
// The master's address comes from the process's SentinelWatcher (sentinel_watcher.h), which asks
// the sentinels and follows their failover announcements. Each command goes through the lane's
// own client for the master named now, whose new connections check "role"; when the master named
// changes, the lane's client for the old one is stopped at the next command. The address is asked
// again (a refresh of the Routing) when a command meets no master (refused connect, "role" not
// master, broken connection, a READONLY or LOADING reply). While every subscription is down (the
// sentinels may all be away), a command first asks the sentinels (the same refresh) and fails,
// unsent, with a text that says no sentinel answered, even when a master is known; once one
// answers, commands go to the master it names. A command waits for the sentinels' answer no
// longer than its own deadline. The first command starts the subscriptions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "store/routed.h"

namespace sablenote::store {

inline constexpr int kSentinelTries = 3;  // tries of one command: the first, then retries

class Client::SentinelPolicy final : public Client::RoutePolicy {
 public:
  // REQUIRES: `routing` is made for the same sentinels and master name as the lane's options.
  explicit SentinelPolicy(std::shared_ptr<Routing> routing);

  int tries() const override { return kSentinelTries; }
  bool oneServer() const override { return true; }
  void adjust(ClientOptions& server) const override { server.requireMaster = true; }
  void begin() override;

  boost::asio::awaitable<Result<std::string>> route(const std::vector<std::string>& args,
                                                    Clock::time_point deadline) override;
  boost::asio::awaitable<bool> afterTry(Routed& routed, const std::vector<std::string>& args,
                                        const std::string& address, const Attempt& tried,
                                        int tries) override;
  Verdict classify(const Error& failure, bool notRun, const std::vector<std::string>& args,
                   const std::string& address) const override;
  boost::asio::awaitable<Result<std::string>> refreshed(const std::vector<std::string>& args,
                                                        const std::string& address,
                                                        Clock::time_point deadline) override;

 private:
  // After `args`, a command that takes, took a message from a master replaced meanwhile: takes
  // it on the master named now too, lest its copy there be read again. Tried on the newest master
  // named each time, until it runs or kPromotionWait has passed; giving up is logged (the failure
  // text only: no key, no value).
  boost::asio::awaitable<void> takeAgain(Routed& routed, const std::vector<std::string>& args);

  const std::shared_ptr<Routing> routing_;
};

}  // namespace sablenote::store
