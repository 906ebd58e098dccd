// The metrics listener on the real executable with a real redis-server: each counter moves by
// exactly what a known sequence of requests should move it by, and promtool accepts the text.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/service.h"

namespace sablenote::test {
namespace {

using namespace std::chrono_literals;

// The value of each sample line ("name{labels} value") of an exposition, by "name{labels}".
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

class Metrics : public ServiceFixture {
 protected:
  void SetUp() override {
    metricsPort_ = freePort();
    startService();
    for (int i = 0; i < 100 && get(metricsPort_, "/metrics").status != 200u; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }

  std::map<std::string, double> scrape() {
    HttpAnswer answer = get(metricsPort_, "/metrics");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return samples(answer.body);
  }
};

TEST_F(Metrics, EachCounterMovesByWhatTheRequestsDid) {
  const auto before = scrape();
  const std::string uid = create("textarea=hello");
  EXPECT_EQ(get(port_, "/r/" + uid).status, 200u);
  EXPECT_EQ(get(port_, "/m/" + uid).status, 200u);
  EXPECT_EQ(get(port_, "/m/" + uid).status, 200u);  // a second read: not found
  EXPECT_EQ(get(port_, "/r/NoSuchMessage").status, 200u);
  EXPECT_EQ(postForm(port_, "/create", "textarea=").status, 400u);
  redis_.stop();
  EXPECT_EQ(postForm(port_, "/create", "textarea=lost").status, 503u);
  // A connection's end is counted once the server has seen the client close it: the gauge may
  // lag the last answer by a moment.
  auto after = scrape();
  for (int i = 0; i < 100 && after["sablenote_http_connections"] > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = scrape();
  }

  auto moved = [&](const std::string& series) {
    auto at = [&](const std::map<std::string, double>& m) {
      auto it = m.find(series);
      return it == m.end() ? 0.0 : it->second;
    };
    return at(after) - at(before);
  };
  const std::pair<std::string, double> expected[] = {
      {R"(sablenote_http_requests_total{code="200",route="create"})", 1},
      {R"(sablenote_http_requests_total{code="400",route="create"})", 1},
      {R"(sablenote_http_requests_total{code="503",route="create"})", 1},
      {R"(sablenote_http_requests_total{code="200",route="confirm"})", 2},
      {R"(sablenote_http_requests_total{code="200",route="message"})", 2},
      {R"(sablenote_http_request_duration_seconds_count{route="create"})", 3},
      {"sablenote_http_connections_total", 7},
      {R"(sablenote_store_commands_total{command="set",outcome="ok"})", 1},
      {R"(sablenote_store_commands_total{command="set",outcome="unreachable"})", 1},
      // "exists" answers a count, found or not.
      {R"(sablenote_store_commands_total{command="exists",outcome="ok"})", 2},
      // A message page's take counts as "getdel": it found a message once, and nothing once.
      {R"(sablenote_store_commands_total{command="getdel",outcome="ok"})", 1},
      {R"(sablenote_store_commands_total{command="getdel",outcome="nil"})", 1},
      {R"(sablenote_store_command_duration_seconds_count{command="set"})", 2},
      {"sablenote_messages_created_total", 1},
      {"sablenote_messages_read_total", 1},
      {R"(sablenote_messages_not_found_total{page="confirm"})", 1},
      {R"(sablenote_messages_not_found_total{page="message"})", 1},
      {"sablenote_messages_open_failures_total", 0},
      {"sablenote_http_connections", 0},
      {"sablenote_store_turns_in_use", 0},
  };
  for (const auto& [series, delta] : expected) EXPECT_EQ(moved(series), delta) << series;
  EXPECT_GT(after.at("process_resident_memory_bytes"), 1e6);
  EXPECT_GT(after.at("process_open_fds"), 3);
  EXPECT_GT(after.at("process_start_time_seconds"), 1.6e9);
}

TEST_F(Metrics, PromtoolAcceptsTheExpositionAndOtherPathsAreNotFound) {
  create("textarea=x");
  const std::string text = get(metricsPort_, "/metrics").body;
  const std::filesystem::path file = dir_.path() / "scrape.txt";
  std::ofstream(file) << text;
  // No label holds anything taken from a request: only the fixed sets.
  EXPECT_EQ(text.find("uid"), std::string::npos);
  const int status = std::system(("promtool check metrics < " + file.string() + " 2>&1").c_str());
  EXPECT_EQ(status, 0) << text;
  for (const char* path : {"/", "/metrics/", "/r/x", "/healthz"}) {
    EXPECT_EQ(get(metricsPort_, path).status, 404u) << path;
  }
  EXPECT_EQ(request(metricsPort_, "HEAD", "/metrics").status, 200u);
}

TEST_F(Metrics, ScrapesDuringALoadChangeNoAnswer) {
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    for (int i = 0; i < 500 && !done; ++i) get(metricsPort_, "/metrics");
  });
  for (int i = 0; i < 100; ++i) {
    const std::string uid = create("textarea=under+load");
    HttpAnswer read = get(port_, "/m/" + uid);
    ASSERT_EQ(read.status, 200u);
    ASSERT_NE(read.body.find("under load"), std::string::npos);
    ASSERT_EQ(get(port_, "/about").status, 200u);
  }
  done = true;
  scraper.join();
}

}  // namespace
}  // namespace sablenote::test
