// The dispatcher against a real redis-server: a message is created, confirmed any number of
// times, read once, and gone afterwards; lifetimes reach the store as asked.
#include "web/dispatcher.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/client.h"
#include "store/store.h"
#include "support/redis_server.h"
#include "support/run_to_end.h"
#include "support/web_dispatch.h"

namespace sablenote::web {
namespace {

namespace asio = boost::asio;
using test::createRequest;
using test::dispatch;
using test::Headers;
using test::pageRequest;

// Hands request objects straight to the dispatcher, with a real redis-server behind it, and
// compares whole replies: status, headers and body. The fixture starts the server, connects a
// client and puts it into the application context that each dispatch receives. One io_context
// serves the dispatched requests and the test's own store commands, so a test can alternate
// between a page and a look at the key behind it.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Compared as a complete set of headers, so an extra or missing one fails as well as a changed
// value.
const Headers kJsonReply{{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
const Headers kPrivatePage{{"Content-Type", "text/html; charset=utf-8"},
                           {"Cache-Control", "no-store"}};

class DispatcherWithStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.start()) << "redis-server did not start";
    client_ = store::initRedisDB(io_.get_executor(), "127.0.0.1", "", redis_.port(), 0);
    // The context holds a bare pointer while client_ keeps the ownership, so client_ must stay set
    // for as long as requests are dispatched.
    app_.redisSession = client_.get();
  }

  http::Response get(const std::string& page, const std::string& uid) {
    return dispatch(pageRequest("GET", page, uid), app_, io_);
  }

  // Creates a message from a form body; the identifier, or "" (with a test failure).
  std::string create(const std::string& body) {
    const http::Response response = dispatch(createRequest(body), app_, io_);
    EXPECT_EQ(response.status, 200u) << body;
    EXPECT_EQ(response.headers, kJsonReply) << body;
    const std::string prefix = "{\"uid\":\"";
    const std::string suffix = "\"}\n";
    // The length is tested first because compare() throws when its start lies past the end. The
    // prefix has 8 characters and the suffix 3, so a body of 11 or fewer, such as one with an
    // empty identifier, is refused.
    if (response.body.size() <= prefix.size() + suffix.size() ||
        response.body.compare(0, prefix.size(), prefix) != 0 ||
        response.body.compare(response.body.size() - suffix.size(), suffix.size(), suffix) != 0) {
      ADD_FAILURE() << "not a creation reply: " << response.body;
      return "";
    }
    return response.body.substr(prefix.size(),
                                response.body.size() - prefix.size() - suffix.size());
  }

  // The reply of one store command, run on the test's own io_context.
  store::Reply command(std::vector<std::string> args) {
    std::optional<Result<store::Reply>> out =
        test::runToEnd(io_, client_->command(std::move(args)));
    // Covers both a run that ended without a result and a result that holds an error. The failure
    // is recorded and the test goes on with a default Reply.
    if (!out || !out->ok()) {
      ADD_FAILURE() << "store command failed";
      return {};
    }
    return std::move(out->value());
  }

  // Members are destroyed in reverse order: app_ goes before the keys and client it points to, and
  // client_ before the io_context whose executor it was given.
  test::RedisServer redis_;
  asio::io_context io_;
  std::shared_ptr<store::Client> client_;
  secret::KeyRing keys_{secret::KeySet::single(kKey)};
  AppContext app_{.debugMode = false,
                  .appName = "Sable",
                  .keys = &keys_,
                  .redisSession = nullptr,  // set once the server runs
                  .pages = test::dispatchPages()};
};

TEST_F(DispatcherWithStore, MessageIsConfirmedAnyNumberOfTimesThenReadOnce) {
  const std::string uid = create("textarea=%3Cb%3E+%26+'q'&expiration=1h");
  ASSERT_FALSE(uid.empty());

  for (int i = 0; i < 2; ++i) {
    // The test pages print fields parted by bars: application name, page letter, identifier or
    // text, and a last field that says not-found when there is no message.
    const http::Response confirm = get("r", uid);
    EXPECT_EQ(confirm.status, 200u);
    EXPECT_EQ(confirm.headers, kPrivatePage);
    EXPECT_EQ(confirm.body, "Sable|r|" + uid + "|");  // the text is not shown here
  }
  EXPECT_EQ(command({"exists", uid}).integer, 1);

  const http::Response read = get("m", uid);
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(read.headers, kPrivatePage);
  EXPECT_EQ(read.body, "Sable|m|&lt;b&gt; &amp; &#39;q&#39;|");
  EXPECT_EQ(command({"exists", uid}).integer, 0);

  EXPECT_EQ(get("m", uid).body, "Sable|m||not-found");
  EXPECT_EQ(get("r", uid).body, "Sable|r||not-found");
}

TEST_F(DispatcherWithStore, UnknownIdentifierShowsNotFoundAndATextNotFoundIsStillAText) {
  EXPECT_EQ(get("r", "nope").body, "Sable|r||not-found");
  EXPECT_EQ(get("m", "nope").body, "Sable|m||not-found");

  // The text "not found" must land in the text field with the last field empty, so a missing
  // message is not recognised by comparing its text.
  const std::string uid = create("textarea=not+found");
  EXPECT_EQ(get("m", uid).body, "Sable|m|not found|");
}

TEST_F(DispatcherWithStore, LifetimeReachesTheStoreAsAsked) {
  // An absent, empty, unreadable or zero lifetime gives 259200 seconds (72h); 90m, 1.5h and 1h30m
  // are three spellings of 5400.
  const struct {
    std::string form;
    long long ttlSeconds;  // -1: no expiry
  } cases[] = {
      {"textarea=a", 259200},
      {"textarea=a&expiration=", 259200},
      {"textarea=a&expiration=soon", 259200},
      {"textarea=a&expiration=0", 259200},
      {"textarea=a&expiration=0s", 259200},
      {"textarea=a&expiration=90m", 5400},
      {"textarea=a&expiration=1.5h", 5400},
      {"textarea=a&expiration=1h30m", 5400},
      {"textarea=a&expiration=360h", 1296000},
      {"textarea=a&expiration=-1h", -1},
  };
  for (const auto& c : cases) {
    const std::string uid = create(c.form);
    // One second less is accepted only for positive lifetimes. Redis answers -2 for a missing key,
    // which is also -1 minus 1, so without that condition a lost message would pass the row that
    // expects no expiry.
    const long long ttl = command({"ttl", uid}).integer;
    // A second may pass between the creation and the look.
    EXPECT_TRUE(ttl == c.ttlSeconds || (c.ttlSeconds > 0 && ttl == c.ttlSeconds - 1))
        << c.form << " gave " << ttl;
  }
}

TEST_F(DispatcherWithStore, SubMillisecondLifetimeIsStoredAndExpires) {
  // Redis counts expiry in whole milliseconds and refuses an expiry of 0, so half a millisecond
  // must not reach it rounded down to nothing. The loop then gives the key 50 waits of 10 ms to
  // disappear.
  const std::string uid = create("textarea=a&expiration=500us");
  EXPECT_FALSE(uid.empty());
  for (int i = 0; i < 50 && command({"exists", uid}).integer == 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(command({"exists", uid}).integer, 0);
}

TEST_F(DispatcherWithStore, FieldsFromTheQueryAloneCreateAMessage) {
  http::Request request = createRequest("", "");
  request.query = "textarea=from+query&expiration=1h";
  const http::Response response = dispatch(request, app_, io_);
  ASSERT_EQ(response.status, 200u);
  // Skips the 8 characters before the identifier and the 3 after it.
  const std::string uid = response.body.substr(8, response.body.size() - 8 - 3);
  EXPECT_EQ(get("m", uid).body, "Sable|m|from query|");
}

}  // namespace
}  // namespace sablenote::web
