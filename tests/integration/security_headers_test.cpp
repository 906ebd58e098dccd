// The security headers on every kind of answer of the real executable, with a real redis-server:
// each header once, and the same policy on all of them.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/service.h"

namespace sablenote::test {
namespace {

using namespace std::chrono_literals;

// Names are in lower case because countHeader() searches a lowered copy of the head. The content
// security policy is not listed: its digests make it long, so its value is taken from the home
// page at run time.
const std::pair<std::string, std::string> kFixedHeaders[] = {
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"x-frame-options", "DENY"},
    {"cross-origin-opener-policy", "same-origin"},
    {"cross-origin-resource-policy", "same-origin"},
    {"permissions-policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()"},
};

// How many header lines of `answer` are named `name` (lower case).
int countHeader(const HttpAnswer& answer, const std::string& name) {
  // Cutting at the first blank line keeps body text from being counted. With no blank line, find()
  // gives npos and substr() keeps the whole answer.
  const std::string head = answer.raw.substr(0, answer.raw.find("\r\n\r\n"));
  std::string lower = head;
  // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
  // char may hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int count = 0;
  // The leading line break and the colon tie the match to a whole header name, so
  // "x-frame-options" inside a value does not count. The last header still matches, although the
  // cut removed its own line break.
  for (auto at = lower.find("\r\n" + name + ":"); at != std::string::npos;
       at = lower.find("\r\n" + name + ":", at + 2)) {
    ++count;
  }
  return count;
}

class SecurityHeaders : public ServiceFixture {
 protected:
  // Polls readiness for about 5 s (100 pauses of 50 ms) and does not fail by itself; a service
  // that never gets ready shows up in the test's expectations.
  void SetUp() override {
    startService();
    for (int i = 0; i < 100 && get(port_, "/readyz").status != 200u; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }

  HttpAnswer raw(const std::string& request) { return parseAnswer(roundTrip(port_, request)); }

  // Every security header once, with its value; the policy is `policy`.
  void expectHeaders(const std::string& what, const HttpAnswer& answer, const std::string& policy) {
    // A failed ASSERT here returns from this helper only, so the caller goes on to its next case.
    ASSERT_NE(answer.status, 0u) << what;
    for (const auto& [name, value] : kFixedHeaders) {
      // The count catches a header sent twice with the right value, which the comparison below
      // could miss.
      EXPECT_EQ(countHeader(answer, name), 1) << what << ": " << name << "\n" << answer.raw;
      EXPECT_EQ(answer.header(name), value) << what << ": " << name;
    }
    EXPECT_EQ(countHeader(answer, "content-security-policy"), 1) << what;
    EXPECT_EQ(answer.header("content-security-policy"), policy) << what;
  }
};

TEST_F(SecurityHeaders, EveryKindOfAnswerCarriesThemOnce) {
  const HttpAnswer home = get(port_, "/");
  ASSERT_EQ(home.status, 200u);
  // This one value is the reference for all later answers. The pattern must match it whole, so an
  // added directive fails. A SHA-256 digest is 32 bytes, hence 43 base64 characters and one "=".
  const std::string policy = home.header("content-security-policy");
  // The inline scripts by digest and nothing unsafe for scripts; style attributes only inline.
  EXPECT_TRUE(std::regex_match(
      policy, std::regex("default-src 'none'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+; "
                         "style-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; "
                         "style-src-attr 'unsafe-inline'; img-src 'self'; font-src 'self'; "
                         "connect-src 'self'; form-action 'self'; base-uri 'self'; "
                         "frame-ancestors 'none'")))
      << policy;

  const std::string host = "Host: 127.0.0.1\r\n";
  // The requests are sent in order while this table is built, so all of them are answered before
  // Redis is stopped below. The "body too large" case only declares 20000000 bytes and sends none:
  // the refusal has to come from the headers alone.
  const struct {
    std::string what;
    HttpAnswer answer;
    unsigned status;
  } cases[] = {
      {"home page", home, 200},
      {"about page", get(port_, "/about"), 200},
      {"confirmation page", get(port_, "/r/Unknown23456789"), 200},
      {"message page", get(port_, "/m/Unknown23456789"), 200},
      {"creation JSON", postForm(port_, "/create", "textarea=x&expiration=1h"), 200},
      {"static file", get(port_, "/public/css/style.css"), 200},
      {"icon font", get(port_, "/public/fonts/material-icons.woff2"), 200},
      {"listing", get(port_, "/public/css/"), 200},
      {"redirect to the clean path", get(port_, "//about"), 301},
      {"no such page", get(port_, "/nothing/here/at/all"), 404},
      {"no such file", get(port_, "/public/nothing.css"), 404},
      {"liveness", get(port_, "/healthz"), 200},
      {"readiness", get(port_, "/readyz"), 200},
      {"HEAD", request(port_, "HEAD", "/"), 200},
      {"malformed request", raw("GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"), 400},
      {"header block too large",
       raw("GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n"), 431},
      {"body too large",
       raw("POST /public/css/style.css HTTP/1.1\r\n" + host +
           "Content-Length: 20000000\r\nConnection: close\r\n\r\n"),
       413},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.what;
    expectHeaders(c.what, c.answer, policy);
  }

  // From here on the store is gone, which gives the two 503 answers that the table cannot hold.
  redis_.stop();
  const HttpAnswer unavailable = postForm(port_, "/create", "textarea=x&expiration=1h");
  EXPECT_EQ(unavailable.status, 503u);
  expectHeaders("unavailable store", unavailable, policy);
  // Readiness may lag behind the stop, so it is asked again for about 4 s (40 pauses of 100 ms).
  // The last answer is kept, so status and headers are checked on the same one.
  HttpAnswer notReady = get(port_, "/readyz");
  for (int i = 0; i < 40 && notReady.status != 503u; ++i) {
    std::this_thread::sleep_for(100ms);
    notReady = get(port_, "/readyz");
  }
  EXPECT_EQ(notReady.status, 503u);
  expectHeaders("not ready", notReady, policy);
}

}  // namespace
}  // namespace sablenote::test
