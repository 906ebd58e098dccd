// The liveness and readiness probes on the real executable with a real redis-server.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "support/service.h"

namespace sablenote::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Asks the two probes of a running service for their answers while Redis is up, stopped and
// started again, and counts the pings that reach Redis. The service starts before each test, and
// each test first polls until it is ready, since readiness depends on a ping that may not have
// come back yet. The flood test compares Redis's own ping count before and after, so it measures
// what was sent and not what the service reports.
class Probes : public ServiceFixture {
 protected:
  void SetUp() override { startService(); }

  // The number of "ping" commands that Redis has run.
  long pings() {
    std::smatch m;
    // The matches point into this string, so it must be a named variable that outlives them. Redis
    // lists no entry for a command that has not run, which counts as 0.
    const std::string stats = redisCli("info commandstats");
    if (!std::regex_search(stats, m, std::regex("cmdstat_ping:calls=(\\d+)"))) return 0;
    return std::stol(m[1].str());
  }

  // Asks /readyz every 50 ms until it answers `status` (for at most `limit`); the last answer.
  HttpAnswer readyUntil(unsigned status, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    HttpAnswer answer = get(port_, "/readyz");
    // When the time runs out, the last answer is returned whatever its status, so callers must
    // check it.
    while (answer.status != status && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      answer = get(port_, "/readyz");
    }
    return answer;
  }
};

TEST_F(Probes, AnswerGetAndHeadAndLeaveOtherMethodsToTheNotFoundAnswer) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, "ok\n"},      {"HEAD", "/healthz", 200, ""},
      {"GET", "/readyz", 200, "ready\n"},    {"HEAD", "/readyz", 200, ""},
      {"POST", "/healthz", 404, ""},         {"PUT", "/readyz", 404, ""},
      {"GET", "/healthz/x", 404, "<a href"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpAnswer answer = readyUntil(200, 3s);  // the first ping may still be on its way
    answer = request(port_, c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    // Any body starts with an empty string, so rows with "" rest on the status and headers.
    EXPECT_TRUE(answer.body.starts_with(c.body)) << answer.raw;
    if (c.status == 200) {
      EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(answer.header("cache-control"), "no-store");
    } else {
      EXPECT_EQ(answer.header("location"), "/");
    }
  }
}

TEST_F(Probes, ReadinessFollowsRedisWhileLivenessStaysUp) {
  ASSERT_EQ(readyUntil(200, 3s).body, "ready\n");

  redis_.stop();
  // Read once Redis has stopped, so the 1.5 seconds cover only the time the service takes to
  // notice.
  const auto stopped = Clock::now();
  HttpAnswer down = readyUntil(503, 3s);
  EXPECT_EQ(down.status, 503u) << down.raw;
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - stopped).count(), 1.5);
  // regex_match() needs the whole body to fit, and "." matches no line break, so the reason must
  // be a single line.
  EXPECT_TRUE(std::regex_match(down.body, std::regex("not ready: redis: .*refused\n")))
      << down.body;
  EXPECT_EQ(get(port_, "/healthz").status, 200u);

  ASSERT_TRUE(redis_.start());
  EXPECT_EQ(readyUntil(200, 3s).body, "ready\n");
  EXPECT_EQ(service_->waitExit(0ms), std::nullopt) << "the same process throughout";
}

TEST_F(Probes, AFloodOfProbesSendsAboutOnePingPerLanePerSecond) {
  ASSERT_EQ(readyUntil(200, 3s).status, 200u);
  const long before = pings();
  const auto start = Clock::now();
  // 10,000 probes, pipelined on 8 kept-alive connections, read back whole.
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      std::string batch;
      // 1249 requests and the closing one make 1250 per connection, and 8 x 1250 = 10000.
      for (int i = 0; i < 1249; ++i) batch += "GET /readyz HTTP/1.1\r\nHost: t\r\n\r\n";
      batch += "GET /readyz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
      const std::string raw = roundTrip(port_, batch, 10s);
      int count = 0;
      // A "not ready: ..." body has a colon after "ready", so only positive answers are counted.
      for (auto at = raw.find("ready\n"); at != std::string::npos; at = raw.find("ready\n", at + 1))
        ++count;
      answered += count;
    });
  }
  for (auto& client : clients) client.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long sent = pings() - before;
  // hardware_concurrency() may return 0 when the number is unknown; max() keeps at least one lane.
  const long lanes = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(answered, 10000);
  // The cast drops the part of a second, and the 2 makes up for it and for a ping at the start: 4
  // lanes in 0.8 s may send 4 x (0 + 2) = 8.
  EXPECT_LE(sent, lanes * (static_cast<long>(seconds) + 2))
      << sent << " pings for 10,000 probes in " << seconds << " s";
  std::printf("10,000 probes in %.2f s sent %ld pings (%ld lanes)\n", seconds, sent, lanes);
}

}  // namespace
}  // namespace sablenote::test
