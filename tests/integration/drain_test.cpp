// A stop signal on the real executable with a real redis-server: requests in progress finish,
// idle connections close at once, new connections are refused, and the process exits 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <regex>

#include "support/service.h"

namespace sablenote::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends SIGTERM to the running service while its connections are busy, idle or half-way through a
// request, then checks the exit status, the time taken and the log lines. A socket driven by hand
// holds connections open in the state a test needs, and a write pause in Redis keeps a creation in
// progress across the signal. Times are taken on the steady clock, so a change of the system time
// cannot disturb the bounds.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A loopback connection driven by hand: for kept-alive and dribbling clients.
class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is only recorded, not raised, because one test expects the refusal.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { ::close(fd_); }
  // Copying is ruled out because the destructor closes the descriptor, and a copy would close it a
  // second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& data) {
    // MSG_NOSIGNAL turns a send to a closed connection into a plain false; otherwise SIGPIPE would
    // end the test program. A partial send counts as false too.
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads what arrives within `limit`; stops early at `until` or when the server closes.
  std::string read(std::chrono::milliseconds limit, const std::string& until = "") {
    std::string in;
    const auto deadline = Clock::now() + limit;
    char buf[16384];
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Polling in slices of 20 ms lets the loop look at the deadline even when nothing arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close by the server; an error such as a reset is taken as closed as
      // well.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
      // Searches all the text so far, so a marker split over two receives is still found.
      if (!until.empty() && in.find(until) != std::string::npos) break;
    }
    return in;
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  // Changes only inside read(), so a test has to read before it asks closed().
  bool closed_ = false;
};

class Drain : public ServiceFixture {
 protected:
  void start(std::map<std::string, std::string> extra = {}) { startService(std::move(extra)); }
  void signal() { ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0); }
};

TEST_F(Drain, CreationInFlightIsAnsweredAndStoredThenTheProcessExitsZero) {
  start();
  // Taken before the pause is asked for: the pause ends at least 1.5 s after this, however long
  // redis-cli takes to return on a loaded machine.
  const auto paused = Clock::now();
  ASSERT_EQ(redisCli("client pause 1500 write"), "OK");
  // postForm() blocks until its answer, so it runs on another thread while this one sends the
  // signal.
  auto creation = std::async(std::launch::async, [this] {
    return postForm(port_, "/create", "textarea=kept+through+the+stop&expiration=1h");
  });
  // Lets the creation reach the paused write first. With the 100 ms below, the listener is checked
  // well inside the 1.5 s pause.
  std::this_thread::sleep_for(200ms);
  signal();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Connection(port_).connected()) << "the listener closes at the signal";

  auto exit = service_->waitExit(5s);
  const double exitedAfter = secondsSince(paused);
  ASSERT_EQ(exit, 0) << service_->stderrText();
  EXPECT_GT(exitedAfter, 1.3);  // it waited for the paused write
  // The pause ends at about 1.5 s, so this allows one more second for the answer and the exit.
  EXPECT_LT(exitedAfter, 2.5);

  auto created = creation.get();
  ASSERT_EQ(created.status, 200u) << created.raw;
  EXPECT_EQ(created.header("connection"), "close");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(created.body, m, std::regex(R"re(\{"uid":"(\w+)"\}\n)re")));
  // Only the service has ended; redis still runs and can tell whether the write took place.
  EXPECT_EQ(redisCli("exists " + m[1].str()), "1");

  const std::string log = service_->stderrText();
  EXPECT_TRUE(std::regex_search(log, std::regex("stopping: draining [1-9]\\d* connections\n")))
      << log;
  EXPECT_NE(log.find("quillmark-sablenote stopped\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("cut at the shutdown timeout"), std::string::npos) << log;
}

TEST_F(Drain, IdleKeptAliveConnectionsCloseAtOnce) {
  start();
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(idle.back()->send("GET /about HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Reading the full page leaves the connection open with no request on it, which is what idle
    // means here.
    ASSERT_NE(idle.back()->read(2s, "</html>").find("200 OK"), std::string::npos);
  }
  const auto signalled = Clock::now();
  signal();
  ASSERT_EQ(service_->waitExit(3s), 0) << service_->stderrText();
  EXPECT_LT(secondsSince(signalled), 0.5);
  for (auto& connection : idle) {
    // The close is noticed only by receiving, so this read is needed before closed().
    connection->read(1s);
    EXPECT_TRUE(connection->closed());
  }
  EXPECT_NE(service_->stderrText().find("stopping: draining 3 connections\n"), std::string::npos)
      << service_->stderrText();
}

TEST_F(Drain, RequestStillArrivingIsCutAtTheShutdownTimeout) {
  start({{"SHUTDOWN_TIMEOUT", "1"}});
  Connection dribbler(port_);
  // Announces 100 bytes but sends 9. The loop below adds at most 30 single bytes, 39 in all, so
  // the request can never become complete and only the timeout can end it.
  ASSERT_TRUE(dribbler.send(
      "POST /create HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100\r\n\r\ntextarea="));
  std::this_thread::sleep_for(100ms);
  const auto signalled = Clock::now();
  signal();
  std::optional<int> exit;
  for (int i = 0; i < 30 && !exit; ++i) {
    dribbler.send("a");
    // This wait also sets the pace: one byte about every 100 ms, for some 3 seconds at most.
    exit = service_->waitExit(100ms);
  }
  ASSERT_EQ(exit, 0) << service_->stderrText();
  EXPECT_GT(secondsSince(signalled), 0.9);
  EXPECT_LT(secondsSince(signalled), 2.0);
  EXPECT_NE(service_->stderrText().find(" 1 connections cut at the shutdown timeout\n"),
            std::string::npos)
      << service_->stderrText();
}

TEST_F(Drain, ReadinessDuringTheDrainSaysStopping) {
  start();
  Connection probe(port_);
  ASSERT_TRUE(probe.send("GET /readyz HTTP/1.1\r\nHost: t\r\n"));  // begun, not finished
  // Time for the service to read the unfinished request, so that the connection is not idle when
  // the signal comes.
  std::this_thread::sleep_for(100ms);
  signal();
  // The blank line that completes the request must go out after the drain has begun, so the log
  // line is awaited first.
  ASSERT_TRUE(service_->waitForStderr("stopping: draining", 2s));
  ASSERT_TRUE(probe.send("\r\n"));
  const std::string answer = probe.read(2s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nnot ready: stopping\n")) << answer;
  EXPECT_EQ(service_->waitExit(2s), 0);
}

TEST_F(Drain, SecondSignalEndsTheProcessAtOnce) {
  start();
  // The 3 s pause keeps the first drain from finishing, so the second signal arrives while it is
  // still under way.
  ASSERT_EQ(redisCli("client pause 3000 write"), "OK");
  auto creation =
      std::async(std::launch::async, [this] { return postForm(port_, "/create", "textarea=x"); });
  std::this_thread::sleep_for(200ms);
  signal();
  ASSERT_TRUE(service_->waitForStderr("stopping: draining", 2s));
  const auto second = Clock::now();
  signal();
  EXPECT_EQ(service_->waitExit(2s), 1);
  EXPECT_LT(secondsSince(second), 0.5);
  // Waits for the helper thread only; what the interrupted request got back is not checked.
  creation.get();
  redisCli("client unpause");
}

TEST_F(Drain, ShutdownTimeoutThatIsNotANumberStopsStartup) {
  for (const char* value : {"ten", "-1", "1.5"}) {
    TempDir dir;
    // Started directly, since the fixture's start expects a service that comes up and this one has
    // to exit.
    Process service({SABLENOTE_EXE}, dir.path(),
                    {{"APP_PORT", std::to_string(freePort())}, {"SHUTDOWN_TIMEOUT", value}});
    EXPECT_EQ(service.waitExit(5s), 1) << value;
    EXPECT_NE(service.stderrText().find("Les paramètres d'environnements ne sont pas définis"),
              std::string::npos)
        << value << ": " << service.stderrText();
  }
}

}  // namespace
}  // namespace sablenote::test
