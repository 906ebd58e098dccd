// The store client in cluster mode against a real Redis Cluster on loopback (3 masters, each with
// a replica), and "wait" against a single server with and without a replica.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/client.h"
#include "store/key_slot.h"
#include "store/routing.h"
#include "store/store.h"
#include "support/loop.h"
#include "support/redis_cluster.h"
#include "support/redis_server.h"
#include "support/silent.h"

namespace sablenote::store {
namespace {

namespace asio = boost::asio;
using test::Loop;
using test::RedisCluster;

constexpr const char* kKeyText = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const secret::KeySnapshot kKey = secret::KeySet::single(kKeyText);

// What redis-cli printed, without its line end.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster_.start()) << "the cluster did not become ready"; }

  std::shared_ptr<Client> client(std::vector<std::string> seeds, std::int64_t waitReplicas = 0) {
    return std::make_shared<Client>(
        loop_.executor(),
        ClientOptions{.clusterNodes = std::move(seeds), .waitReplicas = waitReplicas});
  }
  std::shared_ptr<Client> client() { return client(cluster_.addresses()); }

  std::string create(Client& redis, std::string text = "a secret") {
    auto uid = loop_.run(addMessage(std::move(text), kKey, redis, std::chrono::minutes(5), false));
    EXPECT_TRUE(uid.ok()) << uid.error().text;
    return uid ? *uid : std::string();
  }

  // The port of the master that serves `slot` now: the others answer MOVED for its keys.
  std::uint16_t ownerOf(std::uint16_t slot) {
    for (auto port : cluster_.masters()) {
      if (RedisCluster::cli(port, "get " + keyIn(slot)).find("MOVED") == std::string::npos) {
        return port;
      }
    }
    return 0;
  }

  // A key whose slot is `slot`, found by trying (bounded: every slot is met within a few 10^5).
  static std::string keyIn(std::uint16_t slot) {
    for (int i = 0; i < 2'000'000; ++i) {
      std::string key = "k";
      key += std::to_string(i);
      if (keySlot(key) == slot) return key;
    }
    return {};
  }

  RedisCluster cluster_;
  Loop loop_;
};

TEST_F(Cluster, KeySlotsAgreeWithTheServers) {
  std::mt19937 random(12);
  std::vector<std::string> keys = {"", "{}", "{a}", "a{}b{c}", "{{x}}", "}{", "\xff\x00\x01"};
  const std::string alphabet = "ab{}-_0123456789xyzXYZ\x7f\x80";
  for (int i = 0; i < 2000; ++i) {
    std::string key(random() % 24, ' ');
    for (char& c : key) c = alphabet[random() % alphabet.size()];
    keys.push_back(key);
  }
  auto redis = client();
  int mismatches = 0;
  for (const auto& key : keys) {
    std::vector<std::string> args{"cluster", "keyslot", key};
    auto reply = loop_.run(redis->command(std::move(args)));
    ASSERT_TRUE(reply.ok()) << reply.error().text;
    if (reply->integer != keySlot(key)) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0) << "of " << keys.size() << " keys";
}

TEST_F(Cluster, MessagesLandOnEveryMasterAndAreReadOnce) {
  auto redis = client();
  std::vector<std::string> uids;
  for (int i = 0; i < 60; ++i) uids.push_back(create(*redis, "text " + std::to_string(i)));
  for (auto port : cluster_.masters()) {
    EXPECT_GT(std::stoi(trimmed(RedisCluster::cli(port, "dbsize"))), 0) << "master " << port;
  }
  for (std::size_t i = 0; i < uids.size(); ++i) {
    auto peeked = loop_.run(getMessage(uids[i], kKey, *redis, false));
    ASSERT_TRUE(peeked.ok() && peeked->found);
    auto taken = loop_.run(takeMessage(uids[i], kKey, *redis, false));
    if (taken.ok()) taken->ticket.delivered();
    ASSERT_TRUE(taken.ok()) << taken.error().text;
    EXPECT_EQ(taken->text, "text " + std::to_string(i));
    auto again = loop_.run(takeMessage(uids[i], kKey, *redis, false));
    if (again.ok()) again->ticket.delivered();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->found);
  }
  EXPECT_EQ(redis->redirects().moved, 0u);
}

// The count and the message are in different slots, which no one script may name: the count goes
// first, and nothing is stored over the limit.
TEST_F(Cluster, ACreationOverItsRateIsCountedAndNotStored) {
  auto redis = client();
  const RateCount rate{
      .key = "rate:{0123456789abcdef}:7", .limit = 3, .window = std::chrono::minutes(1)};
  for (int i = 0; i < 4; ++i) {
    auto uid = loop_.run(addMessage("counted", kKey, *redis, std::chrono::minutes(5), false,
                                    Clock::time_point::max(), &rate));
    if (i < 3) {
      EXPECT_TRUE(uid.ok()) << i << ": " << uid.error().text;
    } else {
      ASSERT_FALSE(uid.ok());
      EXPECT_EQ(uid.error().kind, Error::Kind::kRefused);
    }
  }
  int stored = 0;
  for (auto port : cluster_.masters())
    stored += std::stoi(trimmed(RedisCluster::cli(port, "dbsize")));
  EXPECT_EQ(stored, 3 + 1) << "three messages and the count";
  auto count = loop_.run(redis->command({"get", rate.key}));
  ASSERT_TRUE(count.ok()) << count.error().text;
  EXPECT_EQ(count->text, "4");
  auto left = loop_.run(redis->command({"pttl", rate.key}));
  ASSERT_TRUE(left.ok()) << left.error().text;
  EXPECT_GT(left->integer, 0);
  EXPECT_LE(left->integer, 60000);
}

TEST_F(Cluster, FollowsAskDuringAMigrationAndMovedAfterIt) {
  auto redis = client();
  const std::string uid = create(*redis);
  const std::uint16_t slot = keySlot(uid);
  const std::uint16_t source = ownerOf(slot);
  std::uint16_t target = 0;
  for (auto port : cluster_.masters()) {
    if (port != source) target = port;
  }
  ASSERT_NE(source, 0);
  ASSERT_NE(target, 0);
  const std::string sourceId = trimmed(RedisCluster::cli(source, "cluster myid"));
  const std::string targetId = trimmed(RedisCluster::cli(target, "cluster myid"));
  const std::string s = std::to_string(slot);

  // Half-way: the slot migrates and the message has moved; the source answers ASK.
  RedisCluster::cli(target, "cluster setslot " + s + " importing " + sourceId);
  RedisCluster::cli(source, "cluster setslot " + s + " migrating " + targetId);
  ASSERT_NE(RedisCluster::cli(
                source, "migrate 127.0.0.1 " + std::to_string(target) + " " + uid + " 0 5000"),
            "");
  auto taken = loop_.run(takeMessage(uid, kKey, *redis, false));
  if (taken.ok()) taken->ticket.delivered();
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  EXPECT_TRUE(taken->found);
  EXPECT_EQ(taken->text, "a secret");
  EXPECT_GE(redis->redirects().ask, 1u);

  // Done: the slot belongs to the target, which the client learns from a MOVED.
  for (auto port : cluster_.masters()) {
    RedisCluster::cli(port, "cluster setslot " + s + " node " + targetId);
  }
  const std::string key = keyIn(slot);
  std::vector<std::string> set{"set", key, "value"};
  auto stored = loop_.run(redis->command(std::move(set)));
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  EXPECT_GE(redis->redirects().moved, 1u);
  EXPECT_EQ(trimmed(RedisCluster::cli(target, "get " + key)), "value");
  // The map is up to date now: no more redirects for that slot.
  const auto moved = redis->redirects().moved;
  std::vector<std::string> get{"get", key};
  ASSERT_TRUE(loop_.run(redis->command(std::move(get))).ok());
  EXPECT_EQ(redis->redirects().moved, moved);
}

TEST_F(Cluster, LanesShareOneSlotMapFetchedOnce) {
  // "cluster slots" calls, over every node.
  const auto fetches = [this] {
    long total = 0;
    for (std::size_t i = 0; i < cluster_.size(); ++i) {
      const std::string stats = RedisCluster::cli(cluster_.node(i).port(), "info commandstats");
      const std::string calls = "cmdstat_cluster|slots:calls=";
      const auto at = stats.find(calls);
      if (at != std::string::npos) total += std::stol(stats.substr(at + calls.size()));
    }
    return total;
  };
  // Two lanes: the map kept on the fixture's loop, the second lane on a loop of its own, whose
  // fetch goes through the first.
  Loop other;
  ClientOptions options{.clusterNodes = cluster_.addresses()};
  auto routing = Routing::make(loop_.executor(), options);
  options.routing = routing;
  auto home = std::make_shared<Client>(loop_.executor(), options);
  auto lane = std::make_shared<Client>(other.executor(), options);
  const long before = fetches();
  auto made =
      other.run(addMessage("from the second lane", kKey, *lane, std::chrono::minutes(5), false));
  ASSERT_TRUE(made.ok()) << made.error().text;
  auto taken = loop_.run(takeMessage(*made, kKey, *home, false));
  if (taken.ok()) taken->ticket.delivered();
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  EXPECT_EQ(taken->text, "from the second lane");
  EXPECT_EQ(fetches() - before, 1);
  EXPECT_EQ(home->redirects().moved + lane->redirects().moved, 0u);
  routing->stop();
}

TEST_F(Cluster, ASeedThatIsDownIsSkipped) {
  test::RedisServer down;  // never started: its port refuses
  auto redis = client({"127.0.0.1:" + std::to_string(down.port()), cluster_.addresses().back()});
  const std::string uid = create(*redis);
  auto taken = loop_.run(takeMessage(uid, kKey, *redis, false));
  if (taken.ok()) taken->ticket.delivered();
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  EXPECT_TRUE(taken->found);
}

TEST_F(Cluster, ANodeThatHangsCostsACallerNoMoreThanItsDeadline) {
  using Clock = std::chrono::steady_clock;
  test::Silent hung;
  // Only the hanging node to ask: the caller leaves, unsent, at its deadline.
  auto alone = client({hung.address()});
  const auto started = Clock::now();
  auto failed = loop_.run(addMessage("a secret", kKey, *alone, std::chrono::minutes(5), false,
                                     started + std::chrono::milliseconds(300)));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text.find("deadline passed"), std::string::npos) << failed.error().text;
  EXPECT_LT(Clock::now() - started, kSlotsDeadline) << "it waited for the hanging node";

  // The hanging node first, then the cluster's: the next one is asked after kAskStagger, within a
  // deadline shorter than the time that one node is given (with room for a loaded machine).
  std::vector<std::string> seeds{hung.address()};
  for (const auto& address : cluster_.addresses()) seeds.push_back(address);
  auto redis = client(seeds);
  auto uid = loop_.run(addMessage("a secret", kKey, *redis, std::chrono::minutes(5), false,
                                  Clock::now() + kSlotsDeadline - std::chrono::milliseconds(200)));
  ASSERT_TRUE(uid.ok()) << uid.error().text;
  auto taken = loop_.run(takeMessage(*uid, kKey, *redis, false));
  if (taken.ok()) taken->ticket.delivered();
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  EXPECT_EQ(taken->text, "a secret");
}

TEST_F(Cluster, ADownClusterIsAClearFailureAndTheClientRecovers) {
  auto redis = client();
  create(*redis);
  for (std::size_t i = 0; i < cluster_.size(); ++i) cluster_.node(i).stop();
  auto failed = loop_.run(addMessage("text", kKey, *redis, std::chrono::minutes(5), false));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, Error::Kind::kUnavailable);
  EXPECT_NE(failed.error().text.find("redis: connect 127.0.0.1:"), std::string::npos)
      << failed.error().text;
  EXPECT_EQ(failed.error().text.find("text"), std::string::npos);

  for (std::size_t i = 0; i < cluster_.size(); ++i) ASSERT_TRUE(cluster_.node(i).start());
  ASSERT_TRUE(cluster_.waitReady());
  // The nodes may still agree on their roles for a moment: a few tries, bounded.
  bool recovered = false;
  for (int i = 0; i < 50 && !recovered; ++i) {
    recovered = loop_.run(addMessage("text", kKey, *redis, std::chrono::minutes(5), false)).ok();
    if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(recovered);
}

TEST_F(Cluster, OfTwoConcurrentTakesOneWins) {
  auto redis = client();
  for (int round = 0; round < 20; ++round) {
    const std::string uid = create(*redis);
    auto first = loop_.spawn(takeMessage(uid, kKey, *redis, false));
    auto second = loop_.spawn(takeMessage(uid, kKey, *redis, false));
    auto a = loop_.wait(std::move(first));
    if (a.ok()) a->ticket.delivered();
    auto b = loop_.wait(std::move(second));
    if (b.ok()) b->ticket.delivered();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(int(a->found) + int(b->found), 1) << "round " << round;
  }
}

TEST_F(Cluster, ACreationNeedsTheReplicasAskedFor) {
  auto one = client(cluster_.addresses(), 1);
  const std::string uid = create(*one);
  auto taken = loop_.run(takeMessage(uid, kKey, *one, false));
  if (taken.ok()) taken->ticket.delivered();
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  EXPECT_TRUE(taken->found);

  // Each master has one replica: two can never be had.
  auto two = client(cluster_.addresses(), 2);
  auto refused = loop_.run(addMessage("text", kKey, *two, std::chrono::minutes(5), false));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Error::Kind::kUnavailable);
  EXPECT_EQ(refused.error().text, "redis: message held by 1 of 2 replicas");
}

// "wait" in single-server mode: a server without a replica holds a creation by none.
TEST(Replicas, ASingleServerWithoutReplicaRefusesACreationButStillShowsAText) {
  test::RedisServer primary;
  ASSERT_TRUE(primary.start());
  Loop loop;
  auto plain = std::make_shared<Client>(loop.executor(),
                                        ClientOptions{.port = primary.port(), .waitReplicas = 0});
  auto uid = loop.run(addMessage("text", kKey, *plain, std::chrono::minutes(5), false));
  ASSERT_TRUE(uid.ok());

  auto waiting = std::make_shared<Client>(loop.executor(),
                                          ClientOptions{.port = primary.port(), .waitReplicas = 1});
  auto refused = loop.run(addMessage("text", kKey, *waiting, std::chrono::minutes(5), false));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "redis: message held by 0 of 1 replicas");
  // A read that deletes shows the text even so (and only warns).
  auto taken = loop.run(takeMessage(*uid, kKey, *waiting, false));
  if (taken.ok()) taken->ticket.delivered();
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  EXPECT_EQ(taken->text, "text");

  test::RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(primary.port())});
  ASSERT_TRUE(replica.start());
  bool held = false;
  for (int i = 0; i < 50 && !held; ++i) {  // until the replica has synchronised, bounded
    held = loop.run(addMessage("text", kKey, *waiting, std::chrono::minutes(5), false)).ok();
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(held);
}

}  // namespace
}  // namespace sablenote::store
