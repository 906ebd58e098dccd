// Client::Cluster: the cluster mode of the store client (inside the store library only).
//
// It keeps the slot map (16384 slots, each served by one master), one single-server Client per
// node it has met, and the count of redirections followed. A command goes to the master of its
// key's slot (a command without a key: to any master). The map is fetched with "cluster slots"
// from a known master or a seed: before the first command, after a MOVED, and after a failed
// connect, at most once per kRefreshGap; concurrent fetches share one. Same thread rules as Client.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/client.h"
#include "store/key_slot.h"

namespace sablenote::store {

struct Joinable;  // store/routed.h

inline constexpr auto kRefreshGap = std::chrono::milliseconds(100);  // between two map fetches
inline constexpr int kClusterTries = 3;  // tries of one command: the first, then redirects/retries

struct Client::Cluster : std::enable_shared_from_this<Cluster> {
  Cluster(boost::asio::any_io_executor executor, ClientOptions options);

  // Sends `args` as Client::commandThenWait does, routed, redirected and retried as the header of
  // client.h says. Holds `cluster` until it ends.
  static boost::asio::awaitable<Attempt> run(std::shared_ptr<Cluster> cluster,
                                             std::vector<std::string> args, WaitAfter when,
                                             Clock::time_point deadline);

  // Sends `commands` as Client::pipeline takes them, one after another, each routed as run()
  // routes it: keys of different slots may live on different masters, so they cannot share a
  // write (see sendInTurn).
  static boost::asio::awaitable<std::vector<Outcome>> runInTurn(
      std::shared_ptr<Cluster> cluster, std::vector<std::vector<std::string>> commands,
      Clock::time_point deadline);

  // Closes every node's idle connections; later commands fail.
  void stop();

  Redirects redirects;

 private:
  // The node client for "host:port", made on first use.
  Client& node(const std::string& address);
  // The master for `args` under the current map, or nothing when its slot has none.
  std::optional<std::string> route(const std::vector<std::string>& args) const;
  // Fetches the map unless one was fetched within kRefreshGap: then gives Ok at once, or with
  // `waitForGap` fetches when the gap is over. Joins a fetch in progress.
  boost::asio::awaitable<Status> refresh(bool waitForGap = false);
  boost::asio::awaitable<Status> fetch();
  // Replaces the map with a "cluster slots" reply got from `from` ("host:port").
  Status apply(const Reply& slots, const std::string& from);

  const boost::asio::any_io_executor executor_;
  const ClientOptions options_;  // the template of every node's options
  bool stopped_ = false;

  std::array<std::uint16_t, kSlotCount> slots_{};  // index into masters_ plus one; 0: no node
  std::vector<std::string> masters_;               // "host:port"
  std::unordered_map<std::string, std::unique_ptr<Client>> nodes_;

  std::chrono::steady_clock::time_point refreshedAt_{};
  std::shared_ptr<Joinable> refreshing_;  // the fetch in progress, if any
};

}  // namespace sablenote::store
