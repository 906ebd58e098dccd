// The message store and its Redis client against a real redis-server on loopback.
#include "store/store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/client.h"
#include "store/pool.h"
#include "store/scripts.h"
#include "support/loop.h"
#include "support/redis_server.h"
#include "support/tcp_proxy.h"

namespace sablenote::store {
namespace {

namespace asio = boost::asio;
using test::Loop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kKeyText = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const secret::KeySnapshot kKey = secret::KeySet::single(kKeyText);
// The RESP request that a client sends for `args`.
std::string resp(const std::vector<std::string>& args) {
  std::string out = "*";
  out += std::to_string(args.size());
  out += "\r\n";
  for (const auto& arg : args) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
  return out;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts every command of `batch` in one handler, so that all of them are ready in the same turn
// of the event loop, and returns their results in the same order.
asio::awaitable<std::vector<Result<Reply>>> together(Client& client,
                                                     std::vector<std::vector<std::string>> batch) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::optional<Result<Reply>>> results(batch.size());
  std::size_t left = batch.size();
  asio::steady_timer allDone(executor, Clock::time_point::max());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    asio::co_spawn(
        executor,
        [&, i]() -> asio::awaitable<void> {
          results[i] = co_await client.command(batch[i]);
          if (--left == 0) allDone.cancel();
        },
        asio::detached);
  }
  co_await allDone.async_wait(asio::as_tuple(asio::use_awaitable));
  std::vector<Result<Reply>> out;
  for (auto& result : results) out.push_back(std::move(*result));
  co_return out;
}

// A loopback port whose accept queue is full: a new connection to it hangs until the client's
// own deadline, as with a server that stopped accepting.
class FullListener {
 public:
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 0);  // room for one connection, taken by the filler below
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("full listener: cannot fill the queue");
    }
  }
  ~FullListener() {
    ::close(filler_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.start()) << "redis-server did not start"; }

  std::unique_ptr<Client> client(std::size_t maxInFlight = 0) {
    return clientAt(redis_.port(), maxInFlight);
  }

  std::unique_ptr<Client> clientAt(std::uint16_t port, std::size_t maxInFlight = 0) {
    ClientOptions options;
    options.port = port;
    options.maxInFlight = maxInFlight;
    return std::make_unique<Client>(loop_.executor(), std::move(options));
  }

  Result<Reply> command(Client& client, std::vector<std::string> args) {
    return loop_.run(client.command(std::move(args)));
  }

  std::string add(Client& client, const std::string& text, std::chrono::nanoseconds expiration = 1h,
                  bool debugMode = false) {
    auto uid = loop_.run(addMessage(text, kKey, client, expiration, debugMode));
    if (!uid) throw std::runtime_error("addMessage failed: " + uid.error().text);
    return *uid;
  }

  // Members are destroyed in reverse: clients (in the tests) before the loop, the loop before the
  // server.
  test::RedisServer redis_;
  Loop loop_;
};

struct LifetimeCase {
  const char* name;
  std::chrono::nanoseconds expiration;
  std::vector<std::string> words;  // after the sealed text in "set"
  const char* ttlCommand;          // "ttl" or "pttl"
  long long lowest, highest;       // the range that the server must report
  std::chrono::milliseconds settle = 0ms;
};

TEST_F(StoreTest, LifetimesAreSentAsTheirWordsAndHeldByTheServer) {
  const std::vector<LifetimeCase> cases{
      {"72h", 72h, {"ex", "259200"}, "ttl", 259199, 259200},
      {"1.5s", 1500ms, {"px", "1500"}, "pttl", 1000, 1500},
      {"1500000us", 1500000us, {"px", "1500"}, "pttl", 1000, 1500},
      {"2000ms", 2000ms, {"ex", "2"}, "pttl", 1000, 2000},
      {"2.0004s", 2000400us, {"px", "2000"}, "pttl", 1000, 2000},
      {"90min", 90min, {"ex", "5400"}, "ttl", 5399, 5400},
      {"zero", 0ns, {}, "ttl", -1, -1},
      {"negative", -5s, {}, "ttl", -1, -1},
      // Under a millisecond the message still expires ("px" 0 would be refused): gone soon after.
      {"0.5ms", 500us, {"px", "1"}, "pttl", -2, -2, 20ms},
  };
  test::TcpProxy proxy(redis_.port());
  auto proxied = clientAt(proxy.port());
  auto direct = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string uid = add(*proxied, "hello", c.expiration);
    std::this_thread::sleep_for(c.settle);
    auto ttl = command(*direct, {c.ttlCommand, uid});
    ASSERT_TRUE(ttl.ok()) << ttl.error().text;
    EXPECT_GE(ttl->integer, c.lowest);
    EXPECT_LE(ttl->integer, c.highest);

    // The exact request: "set", identifier, sealed text, lifetime words.
    std::string sent = proxy.allReceived();
    std::string head = resp({"set", uid}).substr(4);  // without the array length
    auto at = sent.rfind(head);
    ASSERT_NE(at, std::string::npos);
    auto sealedStart = sent.find("\r\n", sent.find("$", at + head.size())) + 2;
    auto sealedEnd = sent.find("\r\n", sealedStart);
    std::vector<std::string> expected{"set", uid,
                                      sent.substr(sealedStart, sealedEnd - sealedStart)};
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(sent.substr(at - 4), resp(expected));
  }
}

TEST_F(StoreTest, ConfirmationReadLeavesTheMessageAndTakingRemovesIt) {
  auto session = client();
  const std::string text = "caf&eacute; &lt;b&gt;\nligne 2 \xE2\x9C\x93";
  std::string uid = add(*session, text);

  for (int read = 0; read < 2; ++read) {
    auto confirmed = loop_.run(getMessage(uid, kKey, *session, false));
    ASSERT_TRUE(confirmed.ok()) << confirmed.error().text;
    EXPECT_TRUE(confirmed->found);
    EXPECT_EQ(confirmed->text, text);
  }
  auto taken = loop_.run(takeMessage(uid, kKey, *session, false));
  if (taken.ok()) taken->ticket.delivered();
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  EXPECT_TRUE(taken->found);
  EXPECT_EQ(taken->text, text);

  auto peekedAgain = loop_.run(getMessage(uid, kKey, *session, false));
  auto takenAgain = loop_.run(takeMessage(uid, kKey, *session, false));
  ASSERT_TRUE(peekedAgain.ok() && takenAgain.ok());
  EXPECT_FALSE(peekedAgain->found);
  EXPECT_FALSE(takenAgain->found);
  EXPECT_EQ(takenAgain->text, "");
}

TEST_F(StoreTest, UnknownIdentifierIsNotFoundAndLoggedOnlyInDebugMode) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "normal");
    auto session = client();
    testing::internal::CaptureStderr();
    auto got = loop_.run(getMessage("no-such-uid", kKey, *session, debug));
    auto taken = loop_.run(takeMessage("no-such-uid", kKey, *session, debug));
    if (taken.ok()) taken->ticket.delivered();
    std::string uid = add(*session, "x", 1h, debug);
    std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.ok() && taken.ok());
    EXPECT_FALSE(got->found);
    EXPECT_FALSE(taken->found);
    if (debug) {
      EXPECT_NE(logged.find(" no-such-uid does not exist\n"), std::string::npos) << logged;
      EXPECT_NE(logged.find(" " + uid + " created\n"), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
}

TEST_F(StoreTest, TwoConcurrentTakesOfOneMessageFindItOnce) {
  auto session = client();
  for (int round = 0; round < 20; ++round) {
    std::string uid = add(*session, "only once");
    auto first = loop_.spawn(takeMessage(uid, kKey, *session, false));
    auto second = loop_.spawn(takeMessage(uid, kKey, *session, false));
    auto a = loop_.wait(std::move(first));
    if (a.ok()) a->ticket.delivered();
    auto b = loop_.wait(std::move(second));
    if (b.ok()) b->ticket.delivered();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->found + b->found, 1) << "round " << round;
    EXPECT_EQ(a->found ? a->text : b->text, "only once");
  }
}

TEST_F(StoreTest, PortBeyondTheRangeIsRefusedRatherThanWrappedAround) {
  // 65536 + the server's port would reach the server if the port wrapped around.
  ClientOptions options;
  options.port = 65536 + redis_.port();
  Client wrapped(loop_.executor(), options);
  auto reply = command(wrapped, {"ping"});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().text,
            "redis: connect 127.0.0.1:" + std::to_string(options.port) + ": invalid port");
}

TEST_F(StoreTest, FailsWithAnErrorValueWhileRedisIsDownAndWorksAgainWhenItIsBack) {
  auto session = client(2);
  add(*session, "before");  // leaves an idle connection that the stop will break

  redis_.stop();
  testing::internal::CaptureStderr();
  for (int attempt = 0; attempt < 4; ++attempt) {  // more failures than turns: none is lost
    auto start = Clock::now();
    auto uid = loop_.run(addMessage("secret text", kKey, *session, 1h, false));
    ASSERT_FALSE(uid.ok());
    EXPECT_NE(uid.error().text.find("Connection refused"), std::string::npos) << uid.error().text;
    EXPECT_LT(secondsSince(start), 1.0);
  }
  auto read = loop_.run(getMessage("some-uid", kKey, *session, false));
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(read.ok());
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 5) << logged;
  EXPECT_EQ(logged.find("secret text"), std::string::npos);
  EXPECT_EQ(logged.find("some-uid"), std::string::npos);
  EXPECT_EQ(logged.find("fatal"), std::string::npos);

  ASSERT_TRUE(redis_.start());
  std::string uid = add(*session, "after");
  auto found = loop_.run(getMessage(uid, kKey, *session, false));
  ASSERT_TRUE(found.ok()) << found.error().text;
  EXPECT_EQ(found->text, "after");
}

TEST_F(StoreTest, IdleConnectionClosedByTheServerIsReplacedUnnoticed) {
  auto session = client();
  auto admin = client();
  auto before = command(*session, {"client", "id"});
  ASSERT_TRUE(before.ok());
  auto killed = command(*admin, {"client", "kill", "id", std::to_string(before->integer)});
  ASSERT_TRUE(killed.ok()) << killed.error().text;
  ASSERT_EQ(killed->integer, 1);

  auto after = command(*session, {"client", "id"});
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_NE(after->integer, before->integer);
}

TEST_F(StoreTest, GivesUpOnAReplyAfterTheReadDeadlineAndClosesTheConnection) {
  auto session = client();
  auto admin = client();
  auto before = command(*session, {"client", "id"});
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(command(*admin, {"client", "pause", "4000", "all"}).ok());

  auto start = Clock::now();
  auto paused = command(*session, {"get", "k"});
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(paused.error().text, "redis: read: deadline passed");
  EXPECT_GE(secondsSince(start), 2.9);
  EXPECT_LT(secondsSince(start), 3.9);

  std::this_thread::sleep_for(1500ms);  // the pause is over
  auto after = command(*session, {"client", "id"});
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_NE(after->integer, before->integer);
}

TEST_F(StoreTest, ErrorReplyIsAFailureWithTheServerText) {
  auto session = client();
  auto wrong = command(*session, {"set", "k"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().text.find("ERR wrong number of arguments"), std::string::npos);
  auto next = command(*session, {"ping"});
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(next->text, "PONG");
}

TEST_F(StoreTest, RunsAtMostItsTurnsOfCommandsAtOnce) {
  auto session = client(2);
  std::vector<std::future<std::optional<Result<Reply>>>> running;
  for (int i = 0; i < 40; ++i) running.push_back(loop_.spawn(session->command({"incr", "n"})));
  for (auto& one : running) ASSERT_TRUE(loop_.wait(std::move(one)).ok());

  auto admin = client();
  auto counted = command(*admin, {"get", "n"});
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(counted->text, "40");
  auto clients = command(*admin, {"client", "list"});
  ASSERT_TRUE(clients.ok());
  auto lines = std::count(clients->text.begin(), clients->text.end(), '\n');
  EXPECT_GE(lines, 2);  // the admin and at least one pooled connection
  EXPECT_LE(lines, 3);  // ... and never more than two pooled ones
}

TEST_F(StoreTest, WaitsAtMostFourSecondsForATurn) {
  // Two commands hold the only two turns while their connections hang until the 5 s connect
  // deadline; a third one gives up waiting for a turn after 4 s.
  FullListener hanging;
  auto session = clientAt(hanging.port(), 2);
  auto start = Clock::now();
  auto first = loop_.spawn(session->command({"get", "k"}));
  auto second = loop_.spawn(session->command({"get", "k"}));
  std::this_thread::sleep_for(100ms);

  auto third = loop_.run(session->command({"get", "k"}));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().text, "redis: connection pool timeout");
  EXPECT_GE(secondsSince(start), 4.0);
  EXPECT_LT(secondsSince(start), 4.9);

  for (auto* holder : {&first, &second}) {
    auto failed = loop_.wait(std::move(*holder));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text,
              "redis: connect 127.0.0.1:" + std::to_string(hanging.port()) + ": deadline passed");
  }
  EXPECT_GE(secondsSince(start), 4.9);
  EXPECT_LT(secondsSince(start), 6.0);
}

// Commands ready in the same turn share one connection and one write, and each gets its own reply.
TEST(StoreWire, CommandsReadyTogetherShareOneWriteAndGetTheirOwnReplies) {
  test::RedisServer server;
  ASSERT_TRUE(server.start());
  Loop loop;
  test::TcpProxy proxy(server.port());
  constexpr std::size_t kCommands = 8;
  {
    ClientOptions options;
    options.port = proxy.port();
    Client session(loop.executor(), options);
    ASSERT_TRUE(loop.run(session.command({"ping"})).ok());  // an idle connection to share
    std::vector<std::vector<std::string>> batch(kCommands, {"incr", "n"});
    auto results = loop.run(together(session, batch));
    for (std::size_t i = 0; i < kCommands; ++i) {
      ASSERT_TRUE(results[i].ok()) << results[i].error().text;
      EXPECT_EQ(results[i]->integer, static_cast<long long>(i + 1));  // in the order sent
    }
  }
  std::string incrs;
  for (std::size_t i = 0; i < kCommands; ++i) incrs += resp({"incr", "n"});
  auto received = proxy.received();
  ASSERT_EQ(received.size(), 1u);  // one connection
  ASSERT_EQ(received[0].size(), 2u);
  EXPECT_EQ(received[0][0], resp({"ping"}));
  EXPECT_EQ(received[0][1], incrs);  // one write
}

// The ids of the connections that the server lists.
std::vector<long long> connectionIds(Client& admin, Loop& loop) {
  auto listed = loop.run(admin.command({"client", "list"}));
  std::vector<long long> ids;
  if (!listed.ok()) return ids;
  std::size_t at = 0;
  while ((at = listed->text.find("id=", at)) != std::string::npos) {
    ids.push_back(std::stoll(listed->text.substr(at + 3)));
    at = listed->text.find('\n', at);
    if (at == std::string::npos) break;
  }
  return ids;
}

struct SharedFailureCase {
  const char* name;
  bool kill;         // killed while a "blpop" holds it; else the server is paused past the deadline
  const char* text;  // what every command on the connection fails with
};

// A failure on a shared connection fails every command on it with the same text, and the
// connection is closed, never reused: a server stalled past the read deadline, or one that kills
// the connection while a command blocks it.
TEST_F(StoreTest, FailureOnASharedConnectionFailsEveryCommandOnItAndItIsNotReused) {
  const std::vector<SharedFailureCase> cases{
      {"stalled server", false, "redis: read: deadline passed"},
      {"connection killed", true, "redis: connection closed by the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = client();
    auto admin = client();
    auto before = command(*session, {"client", "id"});
    ASSERT_TRUE(before.ok());
    std::vector<std::vector<std::string>> batch{{"get", "k"}, {"incr", "n"}, {"get", "k"}};
    if (c.kill) batch.insert(batch.begin(), {"blpop", "nothing", "2"});
    if (!c.kill) {
      ASSERT_TRUE(command(*admin, {"client", "pause", "4000", "all"}).ok());
    }

    auto start = Clock::now();
    auto running = loop_.spawn(together(*session, batch));
    if (c.kill) {
      std::this_thread::sleep_for(300ms);  // the blpop holds the connection
      auto kill = command(*admin, {"client", "kill", "id", std::to_string(before->integer)});
      ASSERT_TRUE(kill.ok()) << kill.error().text;
      EXPECT_EQ(kill->integer, 1);
    }
    auto results = loop_.wait(std::move(running));
    for (const auto& result : results) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().text, c.text);
    }
    if (!c.kill) {
      EXPECT_GE(secondsSince(start), 2.9);
      EXPECT_LT(secondsSince(start), 3.9);
      std::this_thread::sleep_for(1500ms);  // the pause is over
    } else {
      EXPECT_LT(secondsSince(start), 1.9);  // before the blpop's own end
    }
    auto ids = connectionIds(*admin, loop_);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), before->integer), 0);
    auto after = command(*session, {"client", "id"});
    ASSERT_TRUE(after.ok()) << after.error().text;
    EXPECT_NE(after->integer, before->integer);
    ASSERT_TRUE(command(*admin, {"del", "n"}).ok());
  }
}

// A command whose caller stops waiting (cancelled here, as a destroyed coroutine would) fails its
// connection: the commands after it on the connection fail with the same text, the one before it
// still gets its own reply, and no later command ever reads a reply that was meant for another.
TEST_F(StoreTest, AbandonedExchangeFailsItsConnectionAndNoReplyReachesAnotherWaiter) {
  using namespace asio::experimental::awaitable_operators;
  auto session = client();
  auto admin = client();
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_TRUE(command(*admin, {"set", key, std::string("value of ") + key}).ok());
  }
  auto before = command(*session, {"client", "id"});
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(command(*admin, {"client", "pause", "800", "all"}).ok());

  std::optional<Result<Reply>> first, second, third;
  auto scenario = [&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    auto one = [&](std::string key, std::optional<Result<Reply>>& out) -> asio::awaitable<void> {
      std::vector<std::string> args{"get", std::move(key)};
      out = co_await session->command(std::move(args));
    };
    // The three are ready in the same turn: one write, one connection, in this order.
    asio::co_spawn(executor, one("a", first), asio::detached);
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer giveUp(co_await asio::this_coro::executor, 200ms);
          std::vector<std::string> args{"get", "b"};
          auto won = co_await (session->command(std::move(args)) ||
                               giveUp.async_wait(asio::use_awaitable));
          if (won.index() == 0) second = std::get<0>(std::move(won));
        },
        asio::detached);
    asio::co_spawn(executor, one("c", third), asio::detached);
    asio::steady_timer settle(executor, 1500ms);
    co_await settle.async_wait(asio::use_awaitable);
    co_return true;
  };
  loop_.run(scenario());

  ASSERT_TRUE(first && first->ok()) << (first ? first->error().text : "no result");
  EXPECT_EQ((*first)->text, "value of a");
  EXPECT_FALSE(second) << "the abandoned command came back";
  ASSERT_TRUE(third);
  ASSERT_FALSE(third->ok());
  EXPECT_EQ(third->error().text, "redis: an exchange was abandoned on its connection");
  // The next command has a new connection, and its own reply.
  auto next = command(*session, {"get", "c"});
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(next->text, "value of c");
  auto after = command(*session, {"client", "id"});
  ASSERT_TRUE(after.ok());
  EXPECT_NE(after->integer, before->integer);
}

// A caller whose deadline passes while the server stalls stops waiting alone: it fails with a
// deadline (written, so it may have run), the replies meant for it are read and dropped, and the
// others on its connection get their own replies: a creation among them is stored and answered.
// The connection stays in use.
TEST_F(StoreTest, CallerPastItsDeadlineGivesUpAloneAndItsConnectionServesTheOthers) {
  auto session = client();
  auto admin = client();
  for (const char* key : {"a", "b"}) {
    ASSERT_TRUE(command(*admin, {"set", key, std::string("value of ") + key}).ok());
  }
  auto before = command(*session, {"client", "id"});
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(command(*admin, {"client", "pause", "1000", "all"}).ok());

  std::optional<Result<Reply>> early, late;
  std::optional<std::vector<Outcome>> earlyPipeline;
  std::optional<Result<std::string>> created;
  double earlyTook = 0, lateTook = 0;
  auto scenario = [&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    const auto start = Clock::now();
    const auto soon = start + 300ms;
    const auto later = start + 2500ms;
    std::size_t left = 4;
    asio::steady_timer allDone(executor, Clock::time_point::max());
    auto spawn = [&](auto body) {
      asio::co_spawn(
          executor,
          [&, body]() -> asio::awaitable<void> {
            co_await body();
            if (--left == 0) allDone.cancel();
          },
          asio::detached);
    };
    // All four are ready in the same turn: one write, one connection, in this order.
    spawn([&]() -> asio::awaitable<void> {
      std::vector<std::string> args{"get", "a"};
      early = co_await session->command(std::move(args), soon);
      earlyTook = secondsSince(start);
    });
    spawn([&]() -> asio::awaitable<void> {
      std::vector<std::vector<std::string>> commands{{"incr", "n"}};
      earlyPipeline = co_await session->pipeline(std::move(commands), soon);
    });
    spawn([&]() -> asio::awaitable<void> {
      std::vector<std::string> args{"get", "b"};
      late = co_await session->command(std::move(args), later);
      lateTook = secondsSince(start);
    });
    spawn([&]() -> asio::awaitable<void> {
      std::string text = "stored meanwhile";
      created = co_await addMessage(std::move(text), kKey, *session, 1h, false, later);
    });
    co_await allDone.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
  };
  loop_.run(scenario());

  ASSERT_TRUE(early && !early->ok());
  EXPECT_EQ(early->error().text, "redis: read: deadline passed");
  EXPECT_EQ(early->error().cause, Error::Cause::kDeadline);
  EXPECT_LT(earlyTook, 0.8);  // it left before the server resumed
  ASSERT_TRUE(earlyPipeline && earlyPipeline->size() == 1);
  EXPECT_EQ((*earlyPipeline)[0].kind, Outcome::Kind::kMayHaveRun);
  EXPECT_EQ((*earlyPipeline)[0].error.cause, Error::Cause::kDeadline);

  ASSERT_TRUE(late && late->ok()) << (late ? late->error().text : "no result");
  EXPECT_EQ((*late)->text, "value of b");
  EXPECT_GE(lateTook, 0.8);
  ASSERT_TRUE(created && created->ok()) << (created ? created->error().text : "no result");
  auto found = loop_.run(getMessage(**created, kKey, *session, false));
  ASSERT_TRUE(found.ok()) << found.error().text;
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->text, "stored meanwhile");

  auto counted = command(*admin, {"get", "n"});
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(counted->text, "1");  // the abandoned "incr" ran, once
  auto after = command(*session, {"client", "id"});
  ASSERT_TRUE(after.ok()) << after.error().text;
  ASSERT_EQ(after->kind, Reply::Kind::kInteger);  // its own reply, not one that was dropped
  EXPECT_EQ(after->integer, before->integer);
}

struct LoneGiveUpCase {
  const char* name;
  const char* pauseMs;
  std::size_t commands;  // given up on together, in one pipeline
  bool kept;             // the connection is reused afterwards
};

// A caller that gives up with nobody else on its connection leaves it to be drained: a late reply
// is read and dropped and the connection goes back to the idle ones; when no reply comes at all
// within the read limit (a dead server), or when more replies are owed than a drain reads, it is
// closed.
TEST_F(StoreTest, ConnectionGivenUpOnByItsOnlyCallerIsDrainedOrClosed) {
  const std::vector<LoneGiveUpCase> cases{
      {"late reply", "1000", 1, true},
      {"no reply within the read limit", "4000", 1, false},
      {"more late replies than a drain reads", "1000", kMaxDroppedReplies + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = client();
    auto admin = client();
    ASSERT_TRUE(command(*admin, {"set", "a", "value of a"}).ok());
    auto before = command(*session, {"client", "id"});
    ASSERT_TRUE(before.ok());
    ASSERT_TRUE(command(*admin, {"client", "pause", c.pauseMs, "all"}).ok());

    auto start = Clock::now();
    std::vector<std::vector<std::string>> gets(c.commands, {"get", "a"});
    auto early = loop_.run(session->pipeline(std::move(gets), Clock::now() + 300ms));
    for (const auto& outcome : early) {
      EXPECT_EQ(outcome.kind, Outcome::Kind::kMayHaveRun);
      EXPECT_EQ(outcome.error.cause, Error::Cause::kDeadline);
    }
    EXPECT_LT(secondsSince(start), 0.8);

    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(c.pauseMs)) + 500ms);
    auto after = command(*session, {"client", "id"});
    ASSERT_TRUE(after.ok()) << after.error().text;
    ASSERT_EQ(after->kind, Reply::Kind::kInteger);
    EXPECT_EQ(after->integer == before->integer, c.kept);
    if (!c.kept) {
      auto ids = connectionIds(*admin, loop_);
      EXPECT_EQ(std::count(ids.begin(), ids.end(), before->integer), 0);
    }
  }
}

// A command that takes is waited for past its caller's deadline: what it took is never dropped.
// A take answers its caller by the deadline, but its "getdel" is waited for past it: what it took
// then goes back, nothing is dropped on the way.
TEST_F(StoreTest, TakeIsWaitedForPastItsDeadlineAndWhatItFindsLateGoesBack) {
  auto session = client();
  auto admin = client();
  std::string uid = add(*session, "taken late");
  ASSERT_TRUE(command(*admin, {"client", "pause", "1000", "all"}).ok());
  auto start = Clock::now();
  auto taken = loop_.run(takeMessage(uid, kKey, *session, false, Clock::now() + 300ms));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().cause, Error::Cause::kDeadline);
  EXPECT_LT(secondsSince(start), 0.8);
  for (int i = 0; i < 100 && session->pending() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(session->pending(), 0u);
  EXPECT_GE(secondsSince(start), 0.8) << "the take's reply was waited for";
  auto back = command(*admin, {"get", uid});
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back->kind, Reply::Kind::kString) << "the message went back";
}

// An error reply fails only its own command; the others on the connection get their replies, and
// the connection is then closed rather than reused.
TEST_F(StoreTest, ErrorReplyOnASharedConnectionFailsOnlyItsCommand) {
  auto session = client();
  auto before = command(*session, {"client", "id"});
  ASSERT_TRUE(before.ok());
  auto results = loop_.run(together(*session, {{"set", "k", "v"}, {"set", "k"}, {"get", "k"}}));
  ASSERT_TRUE(results[0].ok()) << results[0].error().text;
  EXPECT_EQ(results[0]->text, "OK");
  ASSERT_FALSE(results[1].ok());
  EXPECT_NE(results[1].error().text.find("ERR wrong number of arguments"), std::string::npos);
  ASSERT_TRUE(results[2].ok()) << results[2].error().text;
  EXPECT_EQ(results[2]->text, "v");
  auto after = command(*session, {"client", "id"});
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_NE(after->integer, before->integer);
}

// The bytes that a new connection carries, seen through a proxy.
TEST(StoreWire, NewConnectionCarriesPreparationInOneWriteThenTheCommand) {
  struct Case {
    const char* name;
    std::string password;
    std::int64_t db;
    std::vector<std::string> chunks;  // the first chunks the server side receives
  };
  const std::string password = "pa ss\r\nword";
  const std::vector<Case> cases{
      {"defaults", "", 0, {resp({"get", "k"})}},
      {"password and db 2",
       password,
       2,
       {resp({"auth", password}) + resp({"select", "2"}), resp({"get", "k"})}},
      {"password only", password, 0, {resp({"auth", password}), resp({"get", "k"})}},
      {"db 2 only", "", 2, {resp({"select", "2"}), resp({"get", "k"})}},
  };
  test::RedisServer open;
  test::RedisServer locked({"--requirepass", password});
  ASSERT_TRUE(open.start() && locked.start());
  Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TcpProxy proxy(c.password.empty() ? open.port() : locked.port());
    {
      ClientOptions options;
      options.port = proxy.port();
      options.password = c.password;
      options.db = c.db;
      Client session(loop.executor(), options);
      auto reply = loop.run(session.command({"get", "k"}));
      ASSERT_TRUE(reply.ok()) << reply.error().text;
      EXPECT_EQ(reply->kind, Reply::Kind::kNil);
    }
    auto received = proxy.received();
    ASSERT_EQ(received.size(), 1u);
    ASSERT_GE(received[0].size(), c.chunks.size());
    for (std::size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(received[0][i], c.chunks[i]);
  }
}

// Its size, its lifetime and the message itself are taken in one step, in one write.
TEST(StoreWire, TakingAMessageIsOneStepInOneWrite) {
  test::RedisServer server;
  ASSERT_TRUE(server.start());
  Loop loop;
  test::TcpProxy proxy(server.port());
  {
    ClientOptions options;
    options.port = proxy.port();
    Client session(loop.executor(), options);
    auto taken = loop.run(takeMessage("k", kKey, session, false));
    if (taken.ok()) taken->ticket.delivered();
    ASSERT_TRUE(taken.ok()) << taken.error().text;
    EXPECT_FALSE(taken->found);
  }
  auto received = proxy.received();
  ASSERT_EQ(received.size(), 1u);
  ASSERT_GE(received[0].size(), 1u);
  EXPECT_EQ(received[0][0], resp({"eval", std::string(kTakeScript), "1", "k",
                                  std::to_string(std::numeric_limits<std::size_t>::max())}));
}

TEST(StoreAuth, PasswordAndDatabaseTwoAreUsedAndAWrongPasswordIsAnErrorValue) {
  const std::string password = "s3cret-pw";
  test::RedisServer locked({"--requirepass", password});
  ASSERT_TRUE(locked.start());
  Loop loop;
  auto db2 = initRedisDB(loop.executor(), "127.0.0.1", password, locked.port(), 2);
  auto db0 = initRedisDB(loop.executor(), "127.0.0.1", password, locked.port(), 0);

  auto uid = loop.run(addMessage("in db 2", kKey, *db2, 1h, false));
  ASSERT_TRUE(uid.ok()) << uid.error().text;
  auto there = loop.run(db2->command({"exists", *uid}));
  auto notThere = loop.run(db0->command({"exists", *uid}));
  ASSERT_TRUE(there.ok() && notThere.ok());
  EXPECT_EQ(there->integer, 1);
  EXPECT_EQ(notThere->integer, 0);
  auto read = loop.run(takeMessage(*uid, kKey, *db2, false));
  if (read.ok()) read->ticket.delivered();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->text, "in db 2");

  auto wrong = initRedisDB(loop.executor(), "127.0.0.1", "not-the-pw", locked.port(), 2);
  auto none = initRedisDB(loop.executor(), "127.0.0.1", "", locked.port(), 0);
  testing::internal::CaptureStderr();
  auto refused = loop.run(addMessage("private words", kKey, *wrong, 1h, false));
  auto anonymous = loop.run(getMessage("uid-x", kKey, *none, false));
  std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text.rfind("WRONGPASS", 0), 0u) << refused.error().text;
  ASSERT_FALSE(anonymous.ok());
  EXPECT_EQ(anonymous.error().text.rfind("NOAUTH", 0), 0u) << anonymous.error().text;
  EXPECT_NE(logged.find("WRONGPASS"), std::string::npos) << logged;
  for (const char* secret : {"not-the-pw", "private words", "uid-x", kKeyText}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace sablenote::store
