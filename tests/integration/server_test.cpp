// The HTTP server over real loopback sockets: keep-alive, redirects, deadlines, limits and bad
// input, each with a stub page handler that echoes what it was given.
#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "http/body_budget.h"
#include "log/log.h"
#include "support/free_port.h"
#include "support/http_client.h"

namespace sablenote::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStyle = "body { color: red; }\n";
constexpr std::array<EmbeddedFile, 1> kFiles{{{"public/css/style.css", kStyle}}};

using Client = test::HttpConnection;
using Reply = test::HttpAnswer;
using test::freePort;

std::string get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PageHandler handler = [this](Request r) -> asio::awaitable<Response> {
      ++calls_;
      {
        std::lock_guard lock(threadsMutex_);
        handlerThreads_.insert(std::this_thread::get_id());
      }
      if (r.page == "throw") throw std::runtime_error("injected failure");
      if (r.page == "slow") {
        asio::steady_timer timer(co_await asio::this_coro::executor, 6s);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (r.page == "sniff")
        co_return Response{.status = 200, .headers = {}, .body = "\n\n<!DOCTYPE html><p>"};
      co_return Response{.status = 200,
                         .headers = {{"Content-Type", "text/plain"}},
                         .body = "page=" + r.page + " arg1=" + r.arg1 + " method=" + r.method +
                                 " query=" + r.query + " body=" + r.body +
                                 " error=" + r.bodyError.value_or("none")};
    };
    // Two lanes of one thread each, as the service runs. Should another process take the port
    // before serve() listens, serve() returns at once: it runs again on another port.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      port_ = freePort();
      served_ = false;
      thread_ = std::thread([this, handler] {
        result_ = serve({{&lanes_[0], handler}, {&lanes_[1], handler}}, std::to_string(port_),
                        tree_, options());
        served_ = true;
      });
      for (int i = 0; i < 250 && !served_ && !test::listensOn(::getpid(), port_); ++i) {
        std::this_thread::sleep_for(20ms);
      }
      if (!served_) break;
      thread_.join();
    }
    for (int i = 0; i < 100 && !Client(port_).connected(); ++i) std::this_thread::sleep_for(20ms);
  }

  void TearDown() override {
    for (auto& lane : lanes_) lane.stop();
    thread_.join();
    ASSERT_TRUE(result_);
    EXPECT_EQ(result_->text, "http: server stopped");
  }

  virtual ServeOptions options() const { return {}; }

  // One request on a new connection.
  std::optional<Reply> once(const std::string& request) { return Client(port_).ask(request); }

  StaticTree tree_ = std::move(fileHandler(kFiles, "public").value());
  asio::io_context lanes_[2];
  unsigned short port_ = 0;
  std::atomic<int> calls_{0};
  std::mutex threadsMutex_;
  std::set<std::thread::id> handlerThreads_;  // the threads that ran the handler
  std::thread thread_;
  std::atomic<bool> served_{false};  // serve() returned
  std::optional<Error> result_;
};

TEST_F(ServerTest, KeepAliveConnectionServesRequestsInTurn) {
  Client client(port_);
  auto page = client.ask(get("/home/x?q=1"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->body, "page=home arg1=x method=GET query=q=1 body= error=none");

  // Pipelined: HEAD carries the GET's Content-Length and no body, so the next reply parses.
  ASSERT_TRUE(client.send("HEAD /public/css/style.css HTTP/1.1\r\nHost: t\r\n\r\n" +
                          get("/public/css/style.css")));
  auto head = client.read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "21");
  EXPECT_EQ(head->header("content-type"), "text/css; charset=utf-8");
  auto file = client.read();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, kStyle);
  EXPECT_EQ(file->header("accept-ranges"), "bytes");

  auto range = client.ask(get("/public/css/style.css", "Range: bytes=0-3\r\n"));
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206u);
  EXPECT_EQ(range->body, "body");

  auto sniffed = client.ask(get("/sniff"));
  ASSERT_TRUE(sniffed);
  EXPECT_EQ(sniffed->header("content-type"), "text/html; charset=utf-8");

  auto noRoute = client.ask(get("/a/b/c", "Connection: close\r\n"));
  ASSERT_TRUE(noRoute);
  EXPECT_EQ(noRoute->status, 404u);
  EXPECT_EQ(noRoute->body, "404 page not found\n");
  EXPECT_EQ(noRoute->header("x-content-type-options"), "nosniff");
  EXPECT_TRUE(client.waitClosed(1s));
}

TEST_F(ServerTest, ConnectionsAreSpreadOverTheLanes) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(once(get("/home")));
  std::lock_guard lock(threadsMutex_);
  EXPECT_EQ(handlerThreads_.size(), 2u);
}

TEST_F(ServerTest, HandlerExceptionClosesOnlyItsConnectionAndIsLogged) {
  testing::internal::CaptureStderr();
  Client failing(port_);
  ASSERT_TRUE(failing.send(get("/throw")));
  EXPECT_TRUE(failing.waitClosed(2s));
  EXPECT_EQ(failing.unread(), "");
  auto next = once(get("/home"));
  // The lane writes the line once the coroutine has ended, which closed the socket first.
  std::this_thread::sleep_for(200ms);
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
  EXPECT_NE(logged.find("http: error serving a connection: injected failure\n"), std::string::npos)
      << logged;
}

TEST_F(ServerTest, UncleanPathsRedirectToTheCleanPathWithoutHandler) {
  const std::pair<const char*, const char*> cases[] = {
      {"//r/x", "/r/x"},
      {"/r/./x", "/r/x"},
      {"/public/../r/x", "/r/x"},
      {"/r/./x?a=1", "/r/x?a=1"},
      {"/r/./x?", "/r/x"},
      {"/a%20b/../c%3F/.", "/c%3F"},
      {"http://test/x/../y?z", "/y?z"},
  };
  Client client(port_);
  for (const auto& [target, location] : cases) {
    auto reply = client.ask(get(target));
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 301u) << target;
    EXPECT_EQ(reply->header("location"), location) << target;
    EXPECT_EQ(reply->header("content-length"), "0") << target;
  }
  EXPECT_EQ(calls_, 0);
  auto routed = once(get("/r/a%2Fb"));  // three segments once decoded
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->body, "404 page not found\n");
}

TEST_F(ServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  const std::string cases[] = {
      "\x01\x02 garbage \xff\r\n\r\n",
      get("/r/%zz"),
      get("r/x"),
      get("/", "Content-Length: abc\r\n"),
      "POST /create HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /create HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\n",
  };
  for (const std::string& request : cases) {
    Client client(port_);
    auto reply = client.ask(request);
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->status, 400u) << request;
    EXPECT_TRUE(client.waitClosed(2s)) << request;
  }
  EXPECT_EQ(calls_, 0);
  auto after = once(get("/"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200u);
}

TEST_F(ServerTest, FramingIsStrictAboutHostAndTransferCodings) {
  const std::string body = "Content-Length: 0\r\n\r\n";
  const std::string chunked = "\r\n\r\n3\r\na=b\r\n0\r\n\r\n";
  struct Case {
    std::string request;
    unsigned status;
    bool closes;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400, true},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, true},
      {"GET / HTTP/1.1\r\nHost: a b/c\r\n\r\n", 400, true},
      {"GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", 400, true},
      {"GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", 400, true},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
      {"GET / HTTP/1.1\r\nHost: example.org:8080\r\n\r\n", 200, false},
      {"GET / HTTP/1.1\r\nHost: [::1]:3000\r\n\r\n", 200, false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, false},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 200, false},  // allowed empty
      {"GET / HTTP/1.0\r\n\r\n", 200, true},            // HTTP/1.0 needs no Host
      {"POST /create HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: foo, chunked" + chunked, 501, true},
      {"POST /create HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked" + chunked, 501, true},
      {"POST /create HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked" + chunked, 501,
       true},
      // Refused by the parser itself, as malformed.
      {"POST /create HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked" +
           chunked,
       400, true},
      // No way to tell where the body ends: its bytes must not become the next request.
      {"POST /create HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + get("/smuggled"),
       501, true},
      {"POST /create HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked" + chunked, 200, false},
  };
  int served = 0;
  for (const Case& c : cases) {
    Client client(port_);
    auto reply = client.ask(c.request);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request;
    EXPECT_EQ(client.waitClosed(c.closes ? 2s : 300ms), c.closes) << c.request;
    served += c.status == 200;
  }
  EXPECT_EQ(calls_, served);
}

TEST_F(ServerTest, OversizedHeaderBlockGets431AndTheConnectionCloses) {
  Client client(port_);
  auto reply = client.ask(get("/", "X-Big: " + std::string(16 * 1024, 'a') + "\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431u);
  EXPECT_TRUE(client.waitClosed(2s));
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServerTest, BodyOverTheLimitIsNotRead) {
  const std::string big = "Content-Length: " + std::to_string(kMaxBodySize + 1) + "\r\n";
  {  // The page handler learns of it; the connection closes after the reply.
    Client client(port_);
    auto reply = client.ask("POST /create HTTP/1.1\r\nHost: t\r\n" + big + "\r\nsome bytes");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body,
              "page=create arg1= method=POST query= body= error=http: request body too large");
    EXPECT_TRUE(client.waitClosed(2s));
  }
  {  // A chunked body is cut as soon as it passes the limit.
    Client client(port_);
    auto reply = client.ask(
        "POST /create HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nA00001\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body,
              "page=create arg1= method=POST query= body= error=http: request body too large");
    EXPECT_TRUE(client.waitClosed(2s));
  }
  {  // A static route just refuses it.
    Client client(port_);
    auto reply = client.ask("POST /public/css/style.css HTTP/1.1\r\nHost: t\r\n" + big + "\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413u);
    EXPECT_TRUE(client.waitClosed(2s));
  }
}

TEST_F(ServerTest, BodyIsReadWholeAfterAContinue) {
  Client client(port_);
  auto interim = client.ask(
      "POST /create HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  auto reply = client.ask("a=b&c");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "page=create arg1= method=POST query= body=a=b&c error=none");
}

TEST_F(ServerTest, ClientGoneMidBodyLeavesOthersServed) {
  {
    Client client(port_);
    ASSERT_TRUE(client.send("POST /create HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab"));
  }
  auto after = once(get("/about"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200u);
  EXPECT_EQ(calls_, 1);  // only /about reached the handler
}

TEST_F(ServerTest, SlowClientIsCutAtTheReadDeadlineWhileOthersAreServed) {
  const std::string request = get("/");
  Client slow(port_);
  const auto start = Clock::now();
  bool closed = false;
  for (std::size_t i = 0; i < 10 && !closed; ++i) {
    slow.send(request.substr(i, 1));  // one byte a second: never a whole request in 5 s
    if (i == 2) {
      const auto asked = Clock::now();
      auto other = once(get("/home"));
      ASSERT_TRUE(other);
      EXPECT_EQ(other->status, 200u);
      EXPECT_LT(Clock::now() - asked, 1s);
    }
    closed = slow.waitClosed(1s);
  }
  ASSERT_TRUE(closed);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LE(elapsed, 7s);
  EXPECT_EQ(slow.unread(), "");  // closed without a reply
}

TEST_F(ServerTest, IdleKeepAliveConnectionIsClosedAfterTheReadDeadline) {
  Client client(port_);
  ASSERT_TRUE(client.send(get("/")));
  ASSERT_TRUE(client.read());
  const auto start = Clock::now();
  ASSERT_TRUE(client.waitClosed(8s));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LE(elapsed, 6500ms);
}

// An answer ready past the write deadline is still written, never a silent close.
TEST_F(ServerTest, HandlerSlowerThanTheWriteDeadlineStillGetsItsAnswer) {
  Client client(port_);
  ASSERT_TRUE(client.send(get("/slow")));
  const auto start = Clock::now();
  auto reply = client.read(false, 9s);
  ASSERT_TRUE(reply);
  EXPECT_GE(Clock::now() - start, 5500ms);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_NE(reply->body.find("page=slow"), std::string::npos);
}

// A server whose request bodies may hold 300 KiB in all; bodies over 64 KiB, 15/16 of that.
class SmallBodyBudget : public ServerTest {
 protected:
  static constexpr std::size_t kBudget = 300 * 1024;
  static constexpr std::size_t kLargeRoom = kBudget - kBudget / 16;
  ServeOptions options() const override { return {.maxBodyMemory = kBudget}; }

  static std::string post(std::size_t length, std::string_view extra = {}) {
    return "POST /create HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
           "\r\n" + std::string(extra) + "\r\n";
  }
  static void expectRefused(Client& client, const std::optional<Reply>& reply) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503u);
    EXPECT_EQ(reply->header("retry-after"), "1");
    EXPECT_TRUE(client.waitClosed(2s));
  }
};

TEST_F(SmallBodyBudget, DeclaredBodiesThatDoNotFitAreRefusedBeforeTheyAreRead) {
  {  // More than the whole budget: refused before the 100 Continue that would invite it.
    Client client(port_);
    expectRefused(client, client.ask(post(kBudget + 1, "Expect: 100-continue\r\n")));
  }
  // A body holds what has come, one step ahead: this one, 190 KiB in, holds its 200 KiB.
  Client holder(port_);
  ASSERT_TRUE(holder.send(post(200 * 1024) + std::string(190 * 1024, 'h')));
  std::this_thread::sleep_for(200ms);
  {
    Client client(port_);
    expectRefused(client, client.ask(post(150 * 1024)));
  }
  auto small = once(post(5) + "a=b&c");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200u);

  // Once the holder's request is over, its bytes are back.
  auto held = holder.ask(std::string(10 * 1024, 'x'));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 200u);
  auto whole = once(post(kLargeRoom) + std::string(kLargeRoom, 'y'));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200u);
  EXPECT_EQ(calls_, 3);
}

TEST_F(SmallBodyBudget, LargeBodiesLeaveRoomForSmallOnes) {
  Client holder(port_);  // holds all that large bodies may have, its body all but in
  ASSERT_TRUE(holder.send(post(kLargeRoom) + std::string(kLargeRoom - 1, 'h')));
  std::this_thread::sleep_for(200ms);
  {
    Client client(port_);
    expectRefused(client, client.ask(post(BodyBudget::kSmallBody + 1)));
  }
  for (int i = 0; i < 3; ++i) {  // 4 KiB bodies: the room kept is 300 KiB / 16
    auto small = once(post(4096) + std::string(4096, 's'));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200u);
  }
}

TEST_F(SmallBodyBudget, BodiesThatDoNotComeHoldOneStep) {
  // A declared body of the whole room that does not come holds one step (128 KiB): another
  // body still fits beside it.
  Client idle(port_);
  ASSERT_TRUE(idle.send(post(kLargeRoom) + "abc"));
  std::this_thread::sleep_for(200ms);
  auto whole = once(post(100 * 1024) + std::string(100 * 1024, 'y'));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200u);
}

TEST_F(SmallBodyBudget, BytesComeBackWhenTheClientLeavesMidBody) {
  for (int i = 0; i < 3; ++i) {
    Client client(port_);
    ASSERT_TRUE(client.send(post(kLargeRoom) + "abc"));
    std::this_thread::sleep_for(50ms);
  }
  // The server notices the closes; a body of the whole budget then fits again.
  std::optional<Reply> reply;
  for (int i = 0; i < 20; ++i) {
    reply = once(post(kLargeRoom) + std::string(kLargeRoom, 'y'));
    if (reply && reply->status == 200u) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
}

TEST_F(SmallBodyBudget, ChunkedBodyOutgrowingTheBudgetIsCut) {
  const std::string head = "POST /create HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto small = once(head + "3\r\na=b\r\n0\r\n\r\n");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200u);

  Client client(port_);
  ASSERT_TRUE(client.send(head));
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";  // 64 KiB
  std::optional<Reply> reply;
  for (int i = 0; i < 32 && !reply; ++i) {  // up to 2 MiB, far more than the budget
    if (!client.send(chunk)) break;
    reply = client.read(false, 100ms);
  }
  if (!reply) reply = client.read();
  expectRefused(client, reply);
  EXPECT_EQ(calls_, 1);
}

TEST(Serve, ReturnsWhyItCannotListen) {
  // Hold a port so that it is in use.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy = std::to_string(ntohs(addr.sin_port));

  const StaticTree tree = std::move(fileHandler(kFiles, "public").value());
  const std::pair<std::string, std::string> cases[] = {
      {busy, "listen tcp :" + busy + ": Address already in use"},
      {"70000", "listen tcp :70000: invalid port"},
      {"abc", "listen tcp :abc: "},  // then the resolver's own text
  };
  for (const auto& [port, prefix] : cases) {
    asio::io_context ctx;
    Error error = serve({{&ctx, {}}}, port, tree).value_or(Error{"returned nothing"});
    EXPECT_TRUE(error.text.starts_with(prefix)) << error.text;
    EXPECT_GT(error.text.size(), std::string("listen tcp :" + port + ": ").size()) << error.text;
  }
  ::close(holder);
}

// The accept loop and the store's idle sweep are spawned with log::ExitOnException: a throw that
// escapes such a coroutine is logged as fatal and ends the process with status 1.
TEST(ServerDeathTest, ExceptionEscapingAGuardedCoroutineEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto failing = []() -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("injected failure");
  };
  EXPECT_EXIT(
      {
        asio::io_context ctx;
        asio::co_spawn(ctx, failing(), log::ExitOnException{"http: accept loop failed"});
        ctx.run();
        std::exit(0);
      },
      testing::ExitedWithCode(1), "http: accept loop failed: injected failure");
}

}  // namespace
}  // namespace sablenote::http
