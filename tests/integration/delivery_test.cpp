// Delivery: a taken message reaches its reader or goes back, and a put-back takes effect at most
// once, against a real redis-server on loopback.
#include "store/delivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "store/client.h"
#include "store/store.h"
#include "support/loop.h"
#include "support/redis_sentinel.h"
#include "support/redis_server.h"
#include "support/tcp_proxy.h"

namespace sablenote::store {
namespace {

using namespace std::chrono_literals;

static_assert(!std::is_copy_constructible_v<DeliveryTicket> &&
                  !std::is_copy_assignable_v<DeliveryTicket>,
              "a copy of a ticket could deliver a message twice, or drop it");

constexpr const char* kKeyText = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const secret::KeySnapshot kKey = secret::KeySet::single(kKeyText);

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.start()) << "redis-server did not start"; }

  std::shared_ptr<Client> clientAt(std::uint16_t port) {
    ClientOptions options;
    options.port = port;
    return std::make_shared<Client>(loop_.executor(), std::move(options));
  }

  std::string add(Client& client, const std::string& text) {
    auto uid = loop_.run(addMessage(text, kKey, client, 1h, false));
    if (!uid) throw std::runtime_error("addMessage failed: " + uid.error().text);
    return *uid;
  }

  long long integer(Client& client, std::vector<std::string> args) {
    auto reply = loop_.run(client.command(std::move(args)));
    if (!reply || reply->kind != Reply::Kind::kInteger) throw std::runtime_error("no integer");
    return reply->integer;
  }

  // Waits, bounded, until `client` has no work on its way (the put-backs ended).
  static bool settled(const Client& client) {
    for (int i = 0; i < 200; ++i) {
      if (client.pending() == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  test::RedisServer redis_;
  test::Loop loop_;
};

TEST_F(Delivery, ATicketDroppedArmedPutsTheMessageBackAndOneDeliveredDoesNot) {
  auto redis = clientAt(redis_.port());
  const std::string uid = add(*redis, "kept");
  {
    auto taken = loop_.run(takeMessage(uid, kKey, *redis, false));
    ASSERT_TRUE(taken.ok() && taken->found);
    EXPECT_TRUE(taken->ticket.armed());
    EXPECT_EQ(integer(*redis, {"exists", uid}), 0);
  }  // dropped armed: the page did not reach its reader
  ASSERT_TRUE(settled(*redis));
  EXPECT_EQ(integer(*redis, {"exists", uid}), 1);
  EXPECT_GT(integer(*redis, {"pttl", uid}), 3'500'000) << "it keeps what was left of its lifetime";

  // Taken again and again not delivered: a token belongs to one take, so it goes back again.
  {
    auto again = loop_.run(takeMessage(uid, kKey, *redis, false));
    ASSERT_TRUE(again.ok() && again->found);
    EXPECT_EQ(again->text, "kept");
  }
  ASSERT_TRUE(settled(*redis));
  EXPECT_EQ(integer(*redis, {"exists", uid}), 1);

  auto last = loop_.run(takeMessage(uid, kKey, *redis, false));
  ASSERT_TRUE(last.ok() && last->found);
  last->ticket.delivered();
  EXPECT_FALSE(last->ticket.armed());
  ASSERT_TRUE(settled(*redis));
  EXPECT_EQ(integer(*redis, {"exists", uid}), 0);
}

// A reader makes room before it takes: a value larger than the room given is left in place, with
// its lifetime, and its size is answered; with that room, it is taken.
TEST_F(Delivery, AValueLargerThanTheRoomGivenStaysUntilItsRoomIsMade) {
  auto redis = clientAt(redis_.port());
  const std::string uid = add(*redis, std::string(1000, 'x'));
  const long long sealed = integer(*redis, {"strlen", uid});
  const auto room = static_cast<std::size_t>(sealed);

  auto small = loop_.run(takeMessage(uid, kKey, *redis, false, kNoDeadline, kUnknownLifetime, 100));
  ASSERT_TRUE(small.ok()) << small.error().text;
  EXPECT_EQ(small->needsRoom, room);
  EXPECT_FALSE(small->ticket.armed());
  EXPECT_EQ(integer(*redis, {"exists", uid}), 1);
  EXPECT_GT(integer(*redis, {"pttl", uid}), 3'500'000);

  auto fits = loop_.run(takeMessage(uid, kKey, *redis, false, kNoDeadline, kUnknownLifetime, room));
  ASSERT_TRUE(fits.ok() && fits->found);
  EXPECT_EQ(fits->needsRoom, 0u);
  EXPECT_EQ(fits->text, std::string(1000, 'x'));
  fits->ticket.delivered();
  EXPECT_EQ(integer(*redis, {"exists", uid}), 0);
}

// The put-back's first run reaches the server, its answer is lost, and a reader takes the message
// before the put-back is tried again: the retry must not bring the message back a second time. On
// one server, and behind a sentinel (which names the proxy as the master, so the put-back goes
// through the routed client and its retries).
TEST_F(Delivery, APutBackWhoseAnswerIsLostIsNotRunTwiceAroundAReader) {
  struct Case {
    const char* name;
    bool sentinel;
    test::TcpProxy::Mode mode;
  };
  for (const Case& c :
       {Case{"connection closed", false, test::TcpProxy::Mode::kClose},
        Case{"answer held past the read deadline", false, test::TcpProxy::Mode::kStall},
        Case{"sentinel, connection closed", true, test::TcpProxy::Mode::kClose},
        Case{"sentinel, answer held past the read deadline", true, test::TcpProxy::Mode::kStall}}) {
    SCOPED_TRACE(c.name);
    test::TcpProxy proxy(redis_.port());
    std::unique_ptr<test::RedisSentinel> sentinel;
    std::shared_ptr<Client> proxied;
    if (c.sentinel) {
      sentinel = std::make_unique<test::RedisSentinel>(proxy.port());
      ASSERT_TRUE(sentinel->start()) << "the sentinel did not start";
      ClientOptions options;
      options.sentinels = {sentinel->address()};
      proxied = std::make_shared<Client>(loop_.executor(), std::move(options));
    } else {
      proxied = clientAt(proxy.port());
    }
    auto direct = clientAt(redis_.port());
    const std::string uid = add(*direct, "shown once");

    testing::internal::CaptureStderr();
    auto taken = loop_.run(takeMessage(uid, kKey, *proxied, false));
    ASSERT_TRUE(taken.ok()) << taken.error().text;
    ASSERT_TRUE(taken->found);
    proxy.arm("eval", c.mode);
    taken->ticket.putBack("a test message");
    for (int i = 0; i < 200 && !proxy.lost(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(proxy.lost());
    // The put-back ran: a reader takes the message in the pause before the retry.
    auto reader = loop_.run(takeMessage(uid, kKey, *direct, false));
    ASSERT_TRUE(reader.ok() && reader->found);
    EXPECT_EQ(reader->text, "shown once");
    reader->ticket.delivered();
    ASSERT_TRUE(settled(*proxied));
    const std::string logged = testing::internal::GetCapturedStderr();

    EXPECT_EQ(integer(*direct, {"exists", uid}), 0) << "the message came back after its reader";
    auto third = loop_.run(takeMessage(uid, kKey, *direct, false));
    ASSERT_TRUE(third.ok());
    EXPECT_FALSE(third->found);
    EXPECT_NE(logged.find("a test message was put back by an earlier try whose answer was lost"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find(uid), std::string::npos) << "no line names the message";
  }
}

// A Redis user that may not ask a lifetime ("pttl") still reads: the text is shown, and a page
// that does not reach its reader puts the message back with the longest lifetime.
TEST_F(Delivery, ATakeWhoseLifetimeIsUnknownStillShowsOrPutsBack) {
  auto redis = clientAt(redis_.port());
  const std::string shown = add(*redis, "shown");
  const std::string back = add(*redis, "back");
  ASSERT_TRUE(loop_.run(redis->command({"acl", "setuser", "default", "-pttl"})).ok());

  auto taken = loop_.run(takeMessage(shown, kKey, *redis, false));
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  ASSERT_TRUE(taken->found);
  EXPECT_EQ(taken->text, "shown");
  taken->ticket.delivered();

  {
    auto dropped = loop_.run(takeMessage(back, kKey, *redis, false, kNoDeadline, 5min));
    ASSERT_TRUE(dropped.ok() && dropped->found);
  }
  ASSERT_TRUE(settled(*redis));
  EXPECT_EQ(integer(*redis, {"exists", back}), 1);
  const long long left = integer(*redis, {"ttl", back});
  EXPECT_GT(left, 290);
  EXPECT_LE(left, 300);
}

}  // namespace
}  // namespace sablenote::store
