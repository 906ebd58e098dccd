// Client::Sentinel: one lane's store client behind Redis Sentinel (inside the store library only).
//
// The master's address comes from the process's Routing (routing.h), which asks the sentinels and
// follows their failover announcements. Each command goes through the lane's own single-server
// Client for the master named now, whose new connections check "role"; when the master named
// changes, the lane's client for the old one is stopped at the next command: its idle connections
// close, those in use close when their command ends. The address is asked again (a refresh of the
// Routing) when a command meets no master (refused connect, "role" not master, broken
// connection, a READONLY or LOADING reply). While every subscription is down (the sentinels may
// all be away), a command first asks the sentinels (the same refresh) and fails, unsent, with a
// text that says no sentinel answered, even when a master is known; once one answers, commands go
// to the master it names. A command waits for the sentinels' answer no longer than its own
// deadline. Same thread rules as Client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "store/client.h"

namespace sablenote::store {

inline constexpr int kSentinelTries = 3;  // tries of one command: the first, then retries

struct Client::Sentinel {
  // REQUIRES: `routing` is made for the same sentinels and master name as `options`.
  Sentinel(boost::asio::any_io_executor executor, ClientOptions options,
           std::shared_ptr<Routing> routing);

  // Sends `args` as Client::commandThenWait does, to the master, retried as the header of
  // client.h says. Holds `sentinel` until it ends. The first call starts the subscriptions.
  static boost::asio::awaitable<Attempt> run(std::shared_ptr<Sentinel> sentinel,
                                             std::vector<std::string> args, WaitAfter when,
                                             Clock::time_point deadline);

  // Sends `commands` as Client::pipeline takes them, one after another (see sendInTurn), so that
  // each is retried by run()'s rule on its own.
  static boost::asio::awaitable<std::vector<Outcome>> runInTurn(
      std::shared_ptr<Sentinel> sentinel, std::vector<std::vector<std::string>> commands,
      Clock::time_point deadline);

  // Closes the lane's connections to the master; later commands fail.
  void stop();

 private:
  // The lane's client for `address`, made anew (and the previous one stopped) when it changed.
  std::shared_ptr<Client> masterAt(const std::string& address);

  // After `args`, a command that takes, took a message from a master replaced meanwhile: takes
  // it on the master named now too, lest its copy there be read again. Tried on the newest master
  // named each time, until it runs or kPromotionWait has passed; giving up is logged (the failure
  // text only: no key, no value).
  boost::asio::awaitable<void> takeAgain(const std::vector<std::string>& args);

  const boost::asio::any_io_executor executor_;
  const ClientOptions options_;  // the template of the master's client options
  const std::shared_ptr<Routing> routing_;
  bool stopped_ = false;
  std::string masterAddress_;  // the address of master_
  std::shared_ptr<Client> master_;
};

}  // namespace sablenote::store
