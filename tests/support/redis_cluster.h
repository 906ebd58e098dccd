// RedisCluster: a private Redis Cluster on loopback for tests: masters with replicas, each a
// RedisServer on a free port, made with `redis-cli --cluster create` (cluster-node-timeout 1000).
//
// start() waits, bounded, until every node reports cluster_state:ok and every replica is in sync.
// Node files live in a temporary folder, so a node stopped and started again rejoins with its old
// identity. cli() runs redis-cli against one node and returns what it printed. Destroying it stops
// every node by its PID and removes the folder. Not thread-safe.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_server.h"

namespace sablenote::test {

class RedisCluster {
 public:
  static constexpr auto kReadyTimeout = std::chrono::seconds(30);

  // `nodes` servers; with `replicas` per master, nodes / (replicas + 1) of them are masters.
  explicit RedisCluster(int nodes = 6, int replicas = 1) : replicas_(replicas) {
    char pattern[] = "/tmp/sablenote-cluster-XXXXXX";
    if (char* made = ::mkdtemp(pattern)) dir_ = made;
    for (int i = 0; i < nodes; ++i) servers_.push_back(makeNode(i));
  }
  ~RedisCluster() {
    servers_.clear();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // Starts the servers, makes the cluster and waits until it is ready.
  bool start() {
    if (dir_.empty()) return false;
    std::string create = "--cluster create";
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      // A node whose ports another process took meanwhile dies at once: it gets new ones.
      int tries = 1;
      while (!servers_[i]->start()) {
        if (++tries > kStartTries) return false;
        servers_[i] = makeNode(static_cast<int>(i));
      }
      create += " 127.0.0.1:" + std::to_string(servers_[i]->port());
    }
    create += " --cluster-replicas " + std::to_string(replicas_) + " --cluster-yes";
    cli(servers_.front()->port(), create);
    return waitReady() && waitReplicasOnline();
  }

  // Until every master has as many replicas online (synchronised) as it was made with.
  bool waitReplicasOnline() {
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      bool online = true;
      for (auto port : masters()) {
        const std::string info = cli(port, "info replication");
        std::size_t count = 0;
        for (auto at = info.find("state=online"); at != std::string::npos;
             at = info.find("state=online", at + 1)) {
          ++count;
        }
        if (count < static_cast<std::size_t>(replicas_)) online = false;
      }
      if (online) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Until every running node reports cluster_state:ok; false past kReadyTimeout.
  bool waitReady() {
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      bool ready = true;
      for (auto& server : servers_) {
        if (server->running() &&
            cli(server->port(), "cluster info").find("cluster_state:ok") == std::string::npos) {
          ready = false;
        }
      }
      if (ready) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  RedisServer& node(std::size_t i) { return *servers_.at(i); }
  std::size_t size() const { return servers_.size(); }

  // "127.0.0.1:<port>" of every node.
  std::vector<std::string> addresses() const {
    std::vector<std::string> all;
    for (const auto& server : servers_)
      all.push_back("127.0.0.1:" + std::to_string(server->port()));
    return all;
  }

  // The ports of the nodes that are masters now.
  std::vector<std::uint16_t> masters() {
    std::vector<std::uint16_t> ports;
    for (auto& server : servers_) {
      if (server->running() && cli(server->port(), "role").find("master") == 0) {
        ports.push_back(server->port());
      }
    }
    return ports;
  }

  // What redis-cli printed for `args` on `port` (see redisCli()).
  static std::string cli(std::uint16_t port, const std::string& args) {
    return redisCli(port, args);
  }

 private:
  static constexpr int kStartTries = 3;

  // Node `i`, on free ports, its state in dir_.
  std::unique_ptr<RedisServer> makeNode(int i) const {
    return std::make_unique<RedisServer>(std::vector<std::string>{
        "--cluster-enabled", "yes", "--cluster-config-file", "nodes-" + std::to_string(i) + ".conf",
        "--cluster-node-timeout", "1000", "--dir", dir_,
        // Not port + 10000, the default, which may be taken or beyond 65535.
        "--cluster-port", std::to_string(freePort())});
  }

  int replicas_;
  std::string dir_;
  std::vector<std::unique_ptr<RedisServer>> servers_;
};

}  // namespace sablenote::test
