// A fixture for the tests of the real executable: a throwaway redis-server and the service on
// free loopback ports, in a temporary working folder, both stopped by their PID at the end. And
// startService(), which starts the executable and retries on other ports when one was taken.
// REQUIRES: SABLENOTE_EXE, the executable's path (tests declared with RUNS_SERVICE).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace sablenote::test {

enum class Listening { kYes, kPortTaken, kNo };

// Waits (bounded) until `service` has logged its start line and listens on every one of
// `ports`. kPortTaken: it ended because one of them was taken ("address already in use").
inline Listening awaitListening(Process& service, const std::vector<int>& ports) {
  using namespace std::chrono_literals;
  if (!service.waitForStderr("started and listen on port", 10s)) return Listening::kNo;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::all_of(ports.begin(), ports.end(),
                    [&](int port) { return listensOn(service.pid(), port); })) {
      return Listening::kYes;
    }
    if (service.waitExit(0ms)) {
      std::string err = service.stderrText();
      std::transform(err.begin(), err.end(), err.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      return err.find("address already in use") != std::string::npos ? Listening::kPortTaken
                                                                     : Listening::kNo;
    }
    std::this_thread::sleep_for(20ms);
  }
  return Listening::kNo;
}

// Starts the executable in `dir` with `env` and waits until it listens on the ports that
// `portKeys` name in `env` (e.g. "APP_PORT", "METRICS_PORT"). Should another process have taken
// one of them since it was drawn, draws new ones for every key, writes them into `env` and starts
// again (at most kTries starts). False when it never listened; `service` then holds the last
// process, for its log.
inline bool startService(std::optional<Process>& service, const std::filesystem::path& dir,
                         std::map<std::string, std::string>& env,
                         const std::vector<std::string>& portKeys = {"APP_PORT"}) {
  constexpr int kTries = 3;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    if (attempt > 1) {
      for (const auto& key : portKeys) env[key] = std::to_string(freePort());
    }
    service.reset();
    service.emplace(std::vector<std::string>{SABLENOTE_EXE}, dir, env);
    std::vector<int> ports;
    for (const auto& key : portKeys) ports.push_back(std::stoi(env.at(key)));
    const Listening listening = awaitListening(*service, ports);
    if (listening != Listening::kPortTaken) return listening == Listening::kYes;
  }
  return false;
}

class ServiceFixture : public ::testing::Test {
 protected:
  // Starts Redis, then the service with the Redis settings plus `extra` (and METRICS_PORT when
  // metricsPort_ is set), and waits (bounded) until the service answers. port_ and metricsPort_
  // change should the service have to start again on other ports.
  void startService(std::map<std::string, std::string> extra = {}) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(redis_.start());
    std::map<std::string, std::string> env{{"APP_PORT", std::to_string(port_)},
                                           {"REDIS_HOST", "127.0.0.1"},
                                           {"REDIS_PORT", std::to_string(redis_.port())}};
    std::vector<std::string> portKeys{"APP_PORT"};
    if (metricsPort_ != 0) {
      env["METRICS_PORT"] = std::to_string(metricsPort_);
      portKeys.push_back("METRICS_PORT");
    }
    env.merge(extra);
    const bool listening = test::startService(service_, dir_.path(), env, portKeys);
    port_ = std::stoi(env.at("APP_PORT"));
    if (metricsPort_ != 0) metricsPort_ = std::stoi(env.at("METRICS_PORT"));
    ASSERT_TRUE(listening) << service_->stderrText();
    for (int i = 0; i < 100 && get(port_, "/about").status != 200u; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }

  // One redis-cli command against the test's server; its output without the final newline.
  std::string redisCli(const std::string& args) { return test::redisCli(redis_.port(), args); }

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
  int metricsPort_ = 0;  // set before startService(): the service also serves /metrics there
  TempDir dir_;
  RedisServer redis_;
  std::optional<Process> service_;
};

}  // namespace sablenote::test
