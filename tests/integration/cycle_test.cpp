// The read-once cycle over HTTP on the real executable and a real redis-server.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "support/service.h"

namespace sablenote::test {
namespace {

using namespace std::chrono_literals;

// Runs the real service and checks both sides of it: the HTTP answer a client gets and, through
// redis-cli, what the store then holds. The fixture starts the service before each test. A message
// goes from a form post to /create, through the confirmation page /r/, to /m/, which shows the
// text and deletes its key. Opening /m/ uses the message up, so a check on its stored value has to
// come first.
const std::string kGone = "Message introuvable ou déjà consulté";
const std::string kQuestion = "Souhaitez-vous consulter le message ?";

class Cycle : public ServiceFixture {
 protected:
  void SetUp() override { startService(); }
};

TEST_F(Cycle, MessageIsConfirmedAnyNumberOfTimesThenReadOnceThenGone) {
  auto created =
      postForm(port_, "/create", "textarea=%3Cb%3E+%26+%22q%22%0D%0Aline+2&expiration=90m");
  ASSERT_EQ(created.status, 200u) << created.raw;
  EXPECT_EQ(created.header("content-type"), "application/json");
  EXPECT_EQ(created.header("cache-control"), "no-store");
  // The reply opens with 8 characters, {"uid":", and closes with 3, the quote, the brace and the
  // newline, so dropping 11 leaves the identifier. The next check rebuilds the whole body around
  // it, which proves that the cut was right.
  std::string uid = created.body.substr(8, created.body.size() - 11);
  EXPECT_EQ(created.body, "{\"uid\":\"" + uid + "\"}\n");
  // 90m is 5400 seconds; the margin of 2 covers the time between the creation and this look.
  EXPECT_NEAR(std::stoi(redisCli("ttl " + uid)), 5400, 2);
  // The store holds the sealed text only: hex, nothing of the message in the clear.
  EXPECT_TRUE(std::regex_match(redisCli("get " + uid), std::regex("[0-9a-f]+")));

  // Two rounds show that the confirmation page only links to the message: a page that consumed it
  // would fail the second time.
  for (int i = 0; i < 2; ++i) {
    auto confirm = get(port_, "/r/" + uid);
    EXPECT_EQ(confirm.status, 200u);
    EXPECT_EQ(confirm.header("cache-control"), "no-store");
    EXPECT_NE(confirm.body.find(kQuestion), std::string::npos);
    EXPECT_NE(confirm.body.find("href=\"/m/" + uid + "\""), std::string::npos);
  }

  auto message = get(port_, "/m/" + uid);
  EXPECT_EQ(message.status, 200u);
  EXPECT_EQ(message.header("cache-control"), "no-store");
  EXPECT_NE(message.body.find("<code>&lt;b&gt; &amp; &#34;q&#34;\r\nline 2</code>"),
            std::string::npos)
      << message.body;
  EXPECT_EQ(redisCli("exists " + uid), "0");

  for (const char* page : {"/m/", "/r/"}) {
    auto again = get(port_, page + uid);
    EXPECT_EQ(again.status, 200u);
    EXPECT_NE(again.body.find(kGone), std::string::npos) << page;
    EXPECT_EQ(again.body.find("<code>"), std::string::npos);
  }
}

TEST_F(Cycle, LifetimeFieldIsStoredAsTtl) {
  // Empty, zero and unreadable values fall back to 259200 seconds, which is 72h. A negative
  // duration means no expiry, which Redis reports as -1.
  const std::pair<std::string, int> cases[] = {
      {"1h", 3600},     {"8h", 28800},     {"24h", 86400},  {"72h", 259200},
      {"168h", 604800}, {"360h", 1296000}, {"1.5h", 5400},  {"", 259200},
      {"0", 259200},    {"0s", 259200},    {"abc", 259200}, {"-1h", -1},
  };
  for (const auto& [expiration, ttl] : cases) {
    std::string uid = create("textarea=x&expiration=" + expiration);
    // Redis answers -1 for a key without expiry and -2 for a missing key, so the exact comparison
    // below also proves that the message was stored.
    int actual = std::stoi(redisCli("ttl " + uid));
    if (ttl < 0) {
      EXPECT_EQ(actual, ttl) << expiration;
    } else {
      EXPECT_NEAR(actual, ttl, 2) << expiration;
    }
  }
}

TEST_F(Cycle, FieldsComeFromTheFormBodyOrTheQueryButNeverFromMultipart) {
  auto q = request(port_, "POST", "/create?textarea=from+query&expiration=1h", "");
  ASSERT_EQ(q.status, 200u) << q.raw;
  std::string uid = q.body.substr(8, q.body.size() - 11);
  EXPECT_NE(get(port_, "/m/" + uid).body.find("<code>from query</code>"), std::string::npos);

  // With the field in both places, the form body wins over the query.
  auto bodyFirst = postForm(port_, "/create?textarea=query", "textarea=body");
  ASSERT_EQ(bodyFirst.status, 200u);
  uid = bodyFirst.body.substr(8, bodyFirst.body.size() - 11);
  EXPECT_NE(get(port_, "/m/" + uid).body.find("<code>body</code>"), std::string::npos);

  std::string before = redisCli("dbsize");
  auto multipart =
      request(port_, "POST", "/create",
              "--b\r\nContent-Disposition: form-data; name=\"textarea\"\r\n\r\nhi\r\n--b--\r\n",
              "multipart/form-data; boundary=b");
  EXPECT_EQ(multipart.status, 400u);
  EXPECT_EQ(redisCli("dbsize"), before);
}

TEST_F(Cycle, AnswersForBadRequestsAndUnknownPages) {
  struct Case {
    std::string method, target, body, contentType;
    unsigned status;
    std::string location, bodyExpected;
  };
  const std::string notFound = "<a href=\"/\">Not Found</a>.\n\n";
  // Two kinds of 404 are told apart: paths of one or two segments point back to "/" in Location,
  // while /a/b/c and the escaped slash in /r/a%2Fb get a bare text answer. HEAD and DELETE expect
  // no body, and the dot segment is redirected to the cleaned path with its query kept.
  const Case cases[] = {
      {"POST", "/create", "textarea=&expiration=1h", "application/x-www-form-urlencoded", 400, "/",
       ""},
      {"POST", "/create", "expiration=1h", "application/x-www-form-urlencoded", 400, "/", ""},
      {"POST", "/create", "textarea=%zz", "application/x-www-form-urlencoded", 400, "/", ""},
      {"POST", "/create?textarea=%zz", "", "", 400, "/", ""},
      {"GET", "/create", "", "", 404, "/", notFound},
      {"GET", "/r", "", "", 404, "/", notFound},
      {"GET", "/r/", "", "", 404, "/", notFound},
      {"GET", "/x", "", "", 404, "/", notFound},
      {"GET", "/Home", "", "", 404, "/", notFound},
      {"GET", "/favicon.ico", "", "", 404, "/", notFound},
      {"HEAD", "/m/abc", "", "", 404, "/", ""},
      {"DELETE", "/m/abc", "", "", 404, "/", ""},
      {"GET", "/a/b/c", "", "", 404, "", "404 page not found\n"},
      {"GET", "/r/a%2Fb", "", "", 404, "", "404 page not found\n"},
      {"GET", "/r/./x?a=1", "", "", 301, "/r/x?a=1", ""},
  };
  // Counted once around the whole table, so a message stored by any row shows up at the end.
  std::string before = redisCli("dbsize");
  for (const auto& c : cases) {
    auto a = request(port_, c.method, c.target, c.body, c.contentType);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << "\n" << a.raw;
    EXPECT_EQ(a.header("location"), c.location) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.bodyExpected) << c.method << " " << c.target;
  }
  EXPECT_EQ(redisCli("dbsize"), before) << "nothing is stored by a refused request";
}

TEST_F(Cycle, OtherMethodsNeverReadTheMessage) {
  std::string uid = create("textarea=keep&expiration=1h");
  for (const char* method : {"HEAD", "POST", "PUT"}) {
    EXPECT_EQ(request(port_, method, "/m/" + uid).status, 404u) << method;
    EXPECT_EQ(request(port_, method, "/r/" + uid).status, 404u) << method;
  }
  // The 404 answers alone would not show that the message survived, so the store is asked too.
  EXPECT_EQ(redisCli("exists " + uid), "1");
}

TEST_F(Cycle, StoreOutageAnswers503AndTheServiceRecoversWithoutRestart) {
  std::string uid = create("textarea=before&expiration=1h");
  // Stopped only after a message exists, so both pages are asked for a real identifier.
  redis_.stop();
  for (const std::string& target : {std::string("/r/") + uid, std::string("/m/") + uid}) {
    auto a = get(port_, target);
    EXPECT_EQ(a.status, 503u) << target;
    EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "Service momentanément indisponible, réessayez plus tard.\n");
  }
  EXPECT_EQ(postForm(port_, "/create", "textarea=during").status, 503u);
  EXPECT_EQ(get(port_, "/about").status, 200u) << "pages without the store are still served";
  // A wait of 0ms only looks: no exit status means that the process is still running.
  EXPECT_FALSE(service_->waitExit(0ms).has_value()) << "the service stays up";
  EXPECT_EQ(service_->stderrText().find("fatal"), std::string::npos);

  ASSERT_TRUE(redis_.start());
  // The same process has to reach the store again here, since only redis was started anew.
  std::string after = create("textarea=after&expiration=1h");
  EXPECT_NE(get(port_, "/m/" + after).body.find("<code>after</code>"), std::string::npos);
}

}  // namespace
}  // namespace sablenote::test
