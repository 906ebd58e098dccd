// A fixture for the tests of the real executable: a throwaway redis-server and the service on
// free loopback ports, in a temporary working folder, both stopped by their PID at the end.
// REQUIRES: SABLENOTE_EXE, the executable's path (tests declared with RUNS_SERVICE).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "support/free_port.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace sablenote::test {

class ServiceFixture : public ::testing::Test {
 protected:
  // Starts Redis, then the service with the Redis settings plus `extra`, and waits (bounded)
  // until the service answers.
  void startService(std::map<std::string, std::string> extra = {}) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(redis_.start());
    std::map<std::string, std::string> env{{"APP_PORT", std::to_string(port_)},
                                           {"REDIS_HOST", "127.0.0.1"},
                                           {"REDIS_PORT", std::to_string(redis_.port())}};
    env.merge(extra);
    service_.emplace(std::vector<std::string>{SABLENOTE_EXE}, dir_.path(), env);
    ASSERT_TRUE(service_->waitForStderr("started and listen on port", 10s));
    // The listener opens just after the start line.
    for (int i = 0; i < 100 && get(port_, "/about").status != 200u; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }

  // One redis-cli command against the test's server; its output without the final newline.
  std::string redisCli(const std::string& args) {
    return commandOutput("redis-cli -p " + std::to_string(redis_.port()) + " " + args);
  }

  // Posts the form to /create; the new identifier, or "" (with a failed expectation).
  std::string create(const std::string& form) {
    auto answer = postForm(port_, "/create", form);
    EXPECT_EQ(answer.status, 200u) << answer.raw;
    std::smatch m;
    std::regex_match(answer.body, m,
                     std::regex(R"re(\{"uid":"([2-9A-HJ-NP-Za-km-z]{13,22})"\}\n)re"));
    EXPECT_FALSE(m.empty()) << answer.body;
    return m.empty() ? "" : m[1].str();
  }

  int port_ = freePort();
  TempDir dir_;
  RedisServer redis_;
  std::optional<Process> service_;
};

}  // namespace sablenote::test
