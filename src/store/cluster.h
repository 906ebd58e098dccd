// Client::Cluster: one lane's store client in cluster mode (inside the store library only).
//
// The slot map is the process's, kept by its Routing (routing.h); the lane keeps one
// single-server Client per node it has met, and the count of redirections it followed. A command
// goes to the master of its key's slot (a command without a key: to any master). The map is
// fetched again (a refresh of the Routing) before the first command, after a MOVED, and after a
// failed connect, the command waiting for it no longer than its own deadline; and, with no command
// waiting for it, after a node did not answer by a command's deadline (it may be frozen, and
// replaced). Same thread rules as Client.
#pragma once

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

namespace sablenote::store {

inline constexpr int kClusterTries = 3;  // tries of one command: the first, then redirects/retries

struct Client::Cluster {
  // REQUIRES: `routing` is made for the same cluster as `options`.
  Cluster(boost::asio::any_io_executor executor, ClientOptions options,
          std::shared_ptr<Routing> routing);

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

  const boost::asio::any_io_executor executor_;
  const ClientOptions options_;  // the template of every node's options
  const std::shared_ptr<Routing> routing_;
  bool stopped_ = false;
  std::unordered_map<std::string, std::unique_ptr<Client>> nodes_;
};

}  // namespace sablenote::store
