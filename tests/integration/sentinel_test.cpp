// The store client behind Redis Sentinel, against real servers on loopback: a master with one
// replica, and sentinels that name it (or, where a test says so, name something else). Failovers
// under load are the fault scenario tests/fault/sentinel_failover.py.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "store/client.h"
#include "store/routing.h"
#include "store/store.h"
#include "support/free_port.h"
#include "support/loop.h"
#include "support/redis_cluster.h"
#include "support/redis_sentinel.h"
#include "support/redis_server.h"
#include "support/silent.h"

namespace sablenote::store {
namespace {

using test::Loop;
using test::RedisSentinel;
using test::RedisServer;
using test::Silent;
using Clock = std::chrono::steady_clock;

constexpr const char* kKeyText = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const secret::KeySnapshot kKey = secret::KeySet::single(kKeyText);

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string cli(std::uint16_t port, const std::string& args) {
  return trimmed(test::RedisCluster::cli(port, args));
}

// "127.0.0.1:<port>" where nothing listens.
std::string nobodyAt() { return "127.0.0.1:" + std::to_string(test::freePort()); }

class Sentinel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(master_.start());
    replica_ = std::make_unique<RedisServer>(
        std::vector<std::string>{"--replicaof", "127.0.0.1", std::to_string(master_.port())});
    ASSERT_TRUE(replica_->start());
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (cli(master_.port(), "info replication").find("state=online") == std::string::npos) {
      ASSERT_LT(Clock::now(), deadline) << "the replica did not catch up";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::shared_ptr<Client> client(std::vector<std::string> sentinels, std::string name = "mymaster",
                                 std::string sentinelPassword = "", std::int64_t waitReplicas = 0) {
    return std::make_shared<Client>(loop_.executor(),
                                    ClientOptions{.waitReplicas = waitReplicas,
                                                  .sentinels = std::move(sentinels),
                                                  .sentinelMaster = std::move(name),
                                                  .sentinelPassword = std::move(sentinelPassword)});
  }

  Result<Reply> ping(Client& redis) {
    std::vector<std::string> args{"ping"};
    return loop_.run(redis.command(std::move(args)));
  }

  RedisServer master_;
  std::unique_ptr<RedisServer> replica_;
  Loop loop_;
};

TEST_F(Sentinel, MessagesGoToTheMasterItNamesAndWaitForItsReplica) {
  RedisSentinel sentinel(master_.port());
  ASSERT_TRUE(sentinel.start());
  // The first entry is down: the next one is asked.
  auto redis = client({nobodyAt(), sentinel.address()}, "mymaster", "", 1);
  auto uid = loop_.run(addMessage("a secret", kKey, *redis, std::chrono::minutes(5), false));
  ASSERT_TRUE(uid.ok()) << uid.error().text;
  EXPECT_EQ(cli(master_.port(), "exists " + *uid), "1");
  auto taken = loop_.run(takeMessage(*uid, kKey, *redis, false));
  if (taken.ok()) taken->ticket.delivered();
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  EXPECT_EQ(taken->text, "a secret");
  auto again = loop_.run(takeMessage(*uid, kKey, *redis, false));
  if (again.ok()) again->ticket.delivered();
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_FALSE(again->found);
}

TEST_F(Sentinel, ASentinelThatHangsDelaysTheNextOnlyByTheStaggerAndTheOneThatAnsweredIsAskedFirst) {
  Silent hung;
  RedisSentinel sentinel(master_.port());
  ASSERT_TRUE(sentinel.start());
  auto redis = client({hung.address(), sentinel.address()});
  const auto started = Clock::now();
  auto first = ping(*redis);
  const auto tookFirst = Clock::now() - started;
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_GE(tookFirst, kAskStagger) << "the hanging sentinel was not asked first";
  EXPECT_LT(tookFirst, kSentinelDeadline) << "the next sentinel waited for the hanging one";

  // The master stops: the next command asks the sentinels again (twice: after each refused
  // connect), the answering one first, with no stagger to wait.
  master_.stop();
  const auto restarted = Clock::now();
  auto down = ping(*redis);
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().text.find("Connection refused"), std::string::npos) << down.error().text;
  EXPECT_LT(Clock::now() - restarted, 2 * kAskStagger) << "the hanging sentinel was asked first";
}

TEST_F(Sentinel, AnAskerLeavesAtItsDeadlineWhileTheSharedFetchGoesOn) {
  Silent hung;
  RedisSentinel sentinel(master_.port());
  ASSERT_TRUE(sentinel.start());
  ClientOptions options{.sentinels = {hung.address(), sentinel.address()}};
  auto routing = Routing::make(loop_.executor(), options);
  options.routing = routing;
  auto redis = std::make_shared<Client>(loop_.executor(), options);
  // Its deadline comes before the second sentinel is asked: it leaves, unsent, at its deadline.
  std::vector<std::string> args{"ping"};
  const auto started = Clock::now();
  auto early = loop_.run(redis->command(std::move(args), started + kAskStagger / 4));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().cause, Error::Cause::kDeadline) << early.error().text;
  EXPECT_LT(Clock::now() - started, kAskStagger) << "it waited for the fetch";
  // The fetch it started goes on without it, and finds the master.
  for (int i = 0; i < 100 && routing->current()->master.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(routing->current()->master, "127.0.0.1:" + std::to_string(master_.port()));
  routing->stop();
}

TEST_F(Sentinel, AMessageTakenFromAReplacedMasterIsTakenOnTheNewOneOnceItTakesWrites) {
  // The first sentinel names the master, the second its replica; the routing is shared so that
  // the test can have it ask again while a take is on its way.
  RedisSentinel before(master_.port());
  RedisSentinel after(replica_->port());
  ASSERT_TRUE(before.start() && after.start());
  ClientOptions options{.sentinels = {before.address(), after.address()}};
  auto routing = Routing::make(loop_.executor(), options);
  options.routing = routing;
  auto redis = std::make_shared<Client>(loop_.executor(), options);
  auto uid = loop_.run(addMessage("a secret", kKey, *redis, std::chrono::minutes(5), false));
  ASSERT_TRUE(uid.ok()) << uid.error().text;
  for (int i = 0; i < 100 && cli(replica_->port(), "exists " + *uid) != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(cli(replica_->port(), "exists " + *uid), "1") << "the replica has no copy";

  // The take's "getdel" waits on the old master while the sentinels come to name the replica,
  // which then leaves its master, keeping its copy, and refuses writes for a while.
  ASSERT_EQ(cli(master_.port(), "client pause 1500 write"), "OK");
  auto taking = loop_.spawn(takeMessage(*uid, kKey, *redis, false));
  before.stop();
  ASSERT_TRUE(loop_.run(routing->refresh(Clock::now() + std::chrono::seconds(2), true)).ok());
  ASSERT_EQ(routing->current()->master, "127.0.0.1:" + std::to_string(replica_->port()));
  ASSERT_EQ(cli(replica_->port(), "replicaof 127.0.0.1 " + std::to_string(test::freePort())), "OK");
  // The old master runs the "getdel" at 1.5 s; the new master takes writes from 2.5 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(cli(replica_->port(), "replicaof no one"), "OK");

  auto taken = loop_.wait(std::move(taking));
  if (taken.ok()) taken->ticket.delivered();
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  EXPECT_EQ(taken->text, "a secret");
  EXPECT_EQ(cli(replica_->port(), "exists " + *uid), "0") << "the copy can be read again";
  routing->stop();
}

TEST_F(Sentinel, NoSentinelAnsweringIsAFailureNamingTheMasterAndTheClientRecovers) {
  RedisSentinel later(master_.port(), "notes");
  auto redis = client({nobodyAt(), later.address()}, "notes");
  auto refused = ping(*redis);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("no sentinel answered for master \"notes\""),
            std::string::npos)
      << refused.error().text;

  ASSERT_TRUE(later.start());
  Result<Reply> back = Error{"not tried"};
  for (int i = 0; i < 50 && !back; ++i) {  // the next discovery is at most 100 ms away
    back = ping(*redis);
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(back.ok()) << back.error().text;
}

TEST_F(Sentinel, WhileEverySentinelIsDownAKnownMasterIsNotUsedAndTheClientRecovers) {
  RedisSentinel sentinel(master_.port());
  ASSERT_TRUE(sentinel.start());
  auto redis = client({nobodyAt(), sentinel.address()});
  ASSERT_TRUE(ping(*redis).ok());

  // The subscription notices the stop when the sentinel's connection closes.
  sentinel.stop();
  Result<Reply> down = Reply{};
  for (int i = 0; i < 50 && down; ++i) {
    down = ping(*redis);
    if (down) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(down.ok()) << "the known master was still used";
  EXPECT_NE(down.error().text.find("no sentinel answered for master \"mymaster\""),
            std::string::npos)
      << down.error().text;
  // A failing command is not sent to the master.
  const auto pings = [this] {
    const std::string stats = cli(master_.port(), "info commandstats");
    const auto at = stats.find("cmdstat_ping:");
    return at == std::string::npos ? std::string() : stats.substr(at, stats.find(',', at) - at);
  };
  const std::string pingsBefore = pings();
  EXPECT_FALSE(ping(*redis).ok());
  EXPECT_EQ(pings(), pingsBefore);

  ASSERT_TRUE(sentinel.start());
  Result<Reply> back = Error{"not tried"};
  for (int i = 0; i < 50 && !back; ++i) {  // the next discovery is at most 100 ms away
    back = ping(*redis);
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(back.ok()) << back.error().text;
}

TEST_F(Sentinel, LanesShareOneSubscriptionPerSentinelAndOneViewOfTheMaster) {
  RedisSentinel first(master_.port());
  RedisSentinel second(master_.port());
  ASSERT_TRUE(first.start() && second.start());
  // Two lanes: the routing kept on the fixture's loop, the second lane on a loop of its own,
  // whose questions to the sentinels go through the first.
  Loop other;
  ClientOptions options{.sentinels = {first.address(), second.address()}};
  auto routing = Routing::make(loop_.executor(), options);
  options.routing = routing;
  auto home = std::make_shared<Client>(loop_.executor(), options);
  auto lane = std::make_shared<Client>(other.executor(), options);
  const auto pingOn = [&other](Client& redis) {
    std::vector<std::string> args{"ping"};
    return other.run(redis.command(std::move(args)));
  };
  auto answered = pingOn(*lane);
  ASSERT_TRUE(answered.ok()) << answered.error().text;
  ASSERT_TRUE(ping(*home).ok());

  // Each sentinel's clients in subscribe mode, once both are subscribed (bounded).
  const auto subscribed = [](const RedisSentinel& sentinel) {
    const std::string clients = cli(sentinel.port(), "client list");
    int count = 0;
    for (auto at = clients.find("flags=P"); at != std::string::npos;
         at = clients.find("flags=P", at + 1))
      ++count;
    return count;
  };
  for (int i = 0; i < 50 && (subscribed(first) == 0 || subscribed(second) == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(subscribed(first), 1);
  EXPECT_EQ(subscribed(second), 1);

  // Every sentinel away: both lanes learn it from the one view and refuse, then recover.
  first.stop();
  second.stop();
  Result<Reply> down = Reply{};
  for (int i = 0; i < 50 && down; ++i) {
    down = pingOn(*lane);
    if (down) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(down.ok()) << "the second lane still used the master";
  EXPECT_NE(down.error().text.find("no sentinel answered"), std::string::npos) << down.error().text;
  EXPECT_FALSE(ping(*home).ok());
  ASSERT_TRUE(first.start());
  Result<Reply> back = Error{"not tried"};
  for (int i = 0; i < 50 && !back; ++i) {
    back = pingOn(*lane);
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(back.ok()) << back.error().text;
  routing->stop();
}

TEST_F(Sentinel, AWriteRefusedAsReadOnlyGoesToTheMasterNamedNext) {
  // The first sentinel names the master, the second its replica, as after a failover.
  RedisSentinel before(master_.port());
  RedisSentinel after(replica_->port());
  ASSERT_TRUE(before.start() && after.start());
  auto redis = client({before.address(), after.address()});
  ASSERT_TRUE(ping(*redis).ok());  // leaves an idle connection to the master

  // The roles swap; the connection to the old master stays open, and writes there are refused.
  ASSERT_EQ(cli(replica_->port(), "replicaof no one"), "OK");
  ASSERT_EQ(cli(master_.port(), "replicaof 127.0.0.1 " + std::to_string(replica_->port())), "OK");
  before.stop();
  auto uid = loop_.run(addMessage("a secret", kKey, *redis, std::chrono::minutes(5), false));
  ASSERT_TRUE(uid.ok()) << uid.error().text;
  EXPECT_EQ(cli(replica_->port(), "exists " + *uid), "1");
  EXPECT_NE(cli(master_.port(), "info errorstats").find("errorstat_READONLY:count=1"),
            std::string::npos);
}

TEST_F(Sentinel, RefusalsNameTheirCause) {
  // A sentinel that names the replica, one that knows no such master, one that wants a password.
  RedisSentinel wrong(replica_->port());
  RedisSentinel other(master_.port(), "elsewhere");
  RedisSentinel locked(master_.port(), "mymaster", "sentinel-secret");
  ASSERT_TRUE(wrong.start() && other.start() && locked.start());
  struct Case {
    std::vector<std::string> sentinels;
    std::string password;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{wrong.address()}, "", "127.0.0.1:" + std::to_string(replica_->port()) + " is not a master"},
      {{other.address()}, "", "no master named \"mymaster\""},
      {{locked.address()}, "not-the-secret", "no sentinel answered for master \"mymaster\""},
  };
  for (const auto& c : cases) {
    auto redis = client(c.sentinels, "mymaster", c.password);
    auto refused = ping(*redis);
    ASSERT_FALSE(refused.ok()) << c.expected;
    EXPECT_NE(refused.error().text.find(c.expected), std::string::npos) << refused.error().text;
    EXPECT_EQ(refused.error().text.find("secret"), std::string::npos) << refused.error().text;
  }
  auto unlocked = client({locked.address()}, "mymaster", "sentinel-secret");
  auto answered = ping(*unlocked);
  EXPECT_TRUE(answered.ok()) << answered.error().text;
}

}  // namespace
}  // namespace sablenote::store
