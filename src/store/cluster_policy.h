// Client::ClusterPolicy: how a lane's routed client (routed.h) routes in cluster mode (inside the
// store library only).
//
// The slot map is the process's, kept by its SlotMapSource (slot_map_source.h); the lane keeps a
// client per node it has met. A command goes to the master of its key's slot (a command without a
// key: to any master), follows MOVED and ASK, and waits out TRYAGAIN. The map is fetched again (a
// refresh of the Routing) before the first command, after a MOVED, and after a failed connect, the
// command waiting for it no longer than its own deadline; and, with no command waiting for it,
// after a node did not answer by a command's deadline (it may be frozen, and replaced).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "store/routed.h"

namespace sablenote::store {

inline constexpr int kClusterTries = 3;  // tries of one command: the first, then redirects/retries

class Client::ClusterPolicy final : public Client::RoutePolicy {
 public:
  // REQUIRES: `routing` is made for the same cluster as the lane's options.
  explicit ClusterPolicy(std::shared_ptr<Routing> routing);

  int tries() const override { return kClusterTries; }
  bool oneServer() const override { return false; }
  void adjust(ClientOptions& server) const override { server.db = 0; }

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
  // The master for `args` under the current map, or nothing when its slot has none.
  std::optional<std::string> masterFor(const std::vector<std::string>& args) const;

  const std::shared_ptr<Routing> routing_;
};

}  // namespace sablenote::store
