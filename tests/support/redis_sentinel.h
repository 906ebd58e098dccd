// RedisSentinel: a private sentinel on a free loopback port, for tests: `redis-server <config>
// --sentinel`, watching the master named `name` at 127.0.0.1:<masterPort> (quorum 2,
// down-after-milliseconds 1000, failover-timeout 3000).
//
// The sentinel rewrites its config file as it learns, so each one has its own, in a temporary
// folder that the destructor removes after stopping it by its PID. It answers at once with the
// master it was given, whether or not that master is up. Not thread-safe.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/redis_server.h"

namespace sablenote::test {

class RedisSentinel {
 public:
  // `password`, when not empty, is required of the sentinel's clients.
  RedisSentinel(std::uint16_t masterPort, const std::string& name = "mymaster",
                const std::string& password = "") {
    char pattern[] = "/tmp/sablenote-sentinel-XXXXXX";
    if (char* made = ::mkdtemp(pattern)) dir_ = made;
    const std::string config = dir_ + "/sentinel.conf";
    std::ofstream out(config);
    out << "dir " << dir_ << "\n"
        << "sentinel monitor " << name << " 127.0.0.1 " << masterPort << " 2\n"
        << "sentinel down-after-milliseconds " << name << " 1000\n"
        << "sentinel failover-timeout " << name << " 3000\n";
    if (!password.empty()) out << "requirepass " << password << "\n";
    out.close();
    server_ = std::make_unique<RedisServer>(std::vector<std::string>{"--sentinel"}, config);
  }
  ~RedisSentinel() {
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  RedisSentinel(const RedisSentinel&) = delete;
  RedisSentinel& operator=(const RedisSentinel&) = delete;

  bool start() { return !dir_.empty() && server_->start(); }
  void stop() { server_->stop(); }
  std::uint16_t port() const { return server_->port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  std::string dir_;
  std::unique_ptr<RedisServer> server_;
};

}  // namespace sablenote::test
