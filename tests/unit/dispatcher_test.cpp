/*
 * Sends whole requests through the dispatcher and compares status, headers, body and what was
 * written to standard error. Cases that can be answered without Redis run with a null store
 * session, while the store-failure test uses a client aimed at a loopback port where nothing
 * listens. Log checks capture standard error around a single dispatch, so the captured text
 * belongs to that request alone. The expected headers and bodies are shared constants, and they
 * are compared whole.
 */
#include "web/dispatcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>

#include "http/message.h"
#include "store/store.h"
#include "support/web_dispatch.h"

namespace sablenote::web {
namespace {

namespace asio = boost::asio;
using test::createRequest;
using test::dispatch;
using test::Headers;
using Request = http::Request;

Request request(std::string method, std::string page, std::string arg1 = "") {
  return test::pageRequest(std::move(method), std::move(page), std::move(arg1));
}

// An empty key: nothing here may seal or open.
const secret::KeyRing kNoKey{secret::KeySet::single("")};

// Builds a context by value whose keys pointer refers to a namespace constant, so the result stays
// valid after the call. A test that needs the store replaces redisSession in its own copy and must
// keep that client alive.
AppContext pagesOnly(bool debugMode = false) {
  return {.debugMode = debugMode,
          .appName = "Sable",
          .keys = &kNoKey,
          .redisSession = nullptr,  // none of these requests may reach the store
          .pages = test::dispatchPages()};
}

const Headers kHtml{{"Content-Type", "text/html; charset=utf-8"}};
// Equality covers the full header set, so an extra header fails a case just as a missing one does.
const Headers kNotFoundWithBody{{"Location", "/"}, {"Content-Type", "text/html; charset=utf-8"}};
const Headers kRedirectOnly{{"Location", "/"}};
constexpr char kNotFoundBody[] = "<a href=\"/\">Not Found</a>.\n\n";

// Page names match by exact case, as do methods: "Home" and "R" are not found, and "get" is not
// treated as GET, so it receives no body. The HEAD cases expect the same body as GET, so the
// response still carries it at this level.
TEST(Dispatcher, AnswersWithoutTheStoreByPageMethodAndArg1) {
  const struct {
    http::Request request;
    unsigned status;
    Headers headers;
    std::string body;
  } cases[] = {
      // Home and about whatever the method and arg1.
      {request("GET", ""), 200, kHtml, "Sable|home||"},
      {request("HEAD", ""), 200, kHtml, "Sable|home||"},
      {request("POST", ""), 200, kHtml, "Sable|home||"},
      {request("GET", "home", "anything"), 200, kHtml, "Sable|home||"},
      {request("DELETE", "about"), 200, kHtml, "Sable|about||"},
      {request("GET", "about", "x"), 200, kHtml, "Sable|about||"},
      // The not-found answer: a body for GET and HEAD only.
      {request("GET", "r"), 404, kNotFoundWithBody, kNotFoundBody},
      {request("GET", "m"), 404, kNotFoundWithBody, kNotFoundBody},
      {request("HEAD", "m", "abc"), 404, kNotFoundWithBody, kNotFoundBody},
      {request("HEAD", "r", "abc"), 404, kNotFoundWithBody, kNotFoundBody},
      {request("POST", "r", "abc"), 404, kRedirectOnly, ""},
      {request("get", "m", "abc"), 404, kRedirectOnly, ""},
      {request("GET", "create"), 404, kNotFoundWithBody, kNotFoundBody},
      {request("PUT", "create"), 404, kRedirectOnly, ""},
      {request("GET", "Home"), 404, kNotFoundWithBody, kNotFoundBody},
      {request("GET", "R", "abc"), 404, kNotFoundWithBody, kNotFoundBody},
      {request("GET", "unknown", "abc"), 404, kNotFoundWithBody, kNotFoundBody},
      // Creation refused before the store: no text, an empty one, a body that is not a form.
      {createRequest(""), 400, kRedirectOnly, ""},
      {createRequest("textarea=&expiration=1h"), 400, kRedirectOnly, ""},
      {createRequest("textarea=hello", "multipart/form-data; boundary=x"), 400, kRedirectOnly, ""},
  };
  for (const auto& c : cases) {
    const http::Response response = dispatch(c.request, pagesOnly());
    const std::string what = c.request.method + " " + c.request.path;
    EXPECT_EQ(response.status, c.status) << what;
    EXPECT_EQ(response.headers, c.headers) << what;
    EXPECT_EQ(response.body, c.body) << what;
  }
  // Pins the literal itself at 28 bytes: 12 for the opening tag, 9 for the text, 4 for the closing
  // tag, then the full stop and two line feeds.
  EXPECT_EQ(std::string(kNotFoundBody).size(), 28u);
}

TEST(Dispatcher, UndecodableFormIsABadRequestAndLogged) {
  http::Request badQuery = createRequest("textarea=hello");
  // The body is a valid form here, so the refusal can come only from the query, which is parsed as
  // well.
  badQuery.query = "expiration=1h;";
  http::Request unread = createRequest("textarea=hello");
  // The form text is valid too; the recorded read error alone must cause the 400.
  unread.bodyError = "http: request body too large";
  const struct {
    http::Request request;
    std::string logged;
  } cases[] = {
      {createRequest("textarea=%zz"), "ParseForm() err: invalid URL escape \"%zz\"\n"},
      {badQuery, "ParseForm() err: invalid semicolon separator in query\n"},
      {unread, "ParseForm() err: http: request body too large\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const http::Response response = dispatch(c.request, pagesOnly());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.status, 400u) << c.logged;
    EXPECT_EQ(response.headers, kRedirectOnly) << c.logged;
    EXPECT_EQ(response.body, "") << c.logged;
    // Guards the subtraction below: with a shorter log the unsigned difference would wrap and
    // substr would throw instead of reporting a failed check.
    ASSERT_GE(log.size(), c.logged.size()) << log;
    // Compares only the end of the log, since what precedes the message varies with the time.
    EXPECT_EQ(log.substr(log.size() - c.logged.size()), c.logged);
  }
}

TEST(Dispatcher, DebugModeLogsRenderedPagesOnly) {
  const struct {
    http::Request request;
    // An empty page name is logged as "/", and requests answered with 404 or 400 leave no line.
    std::string logged;  // the whole log after the date and time; empty for no line
  } cases[] = {
      {request("GET", "about"), "request on about\n"},
      {request("GET", ""), "request on /\n"},
      {request("POST", "home", "x"), "request on home\n"},
      {request("GET", "nowhere"), ""},
      {createRequest("textarea="), ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    dispatch(c.request, pagesOnly(true));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
    EXPECT_EQ(log.empty() ? "" : log.substr(20), c.logged) << c.request.path;
  }
}

// A loopback port with nothing listening: connections to it are refused at once.
std::int64_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one;
  // getsockname then reads back its choice. The socket is closed without ever listening.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  // The port is stored in network byte order. Port 8080 is 0x1F90, which a little-endian machine
  // would read as 36895 without this conversion.
  return ntohs(addr.sin_port);
}

TEST(Dispatcher, StoreFailureAnswersWithoutEndingTheProcess) {
  // Declared before the client, which is built on its executor, so that it is destroyed after it.
  // The same context is passed to each dispatch to drive the client's work.
  asio::io_context io;
  const auto client = store::initRedisDB(io.get_executor(), "127.0.0.1", "", closedPort(), 0);
  AppContext app = pagesOnly(/*debugMode=*/true);
  // The context only borrows the client; the local above keeps ownership until the test ends.
  app.redisSession = client.get();

  const Headers unavailable{{"Content-Type", "text/plain; charset=utf-8"}};
  const std::string unavailableBody = "Service momentanément indisponible, réessayez plus tard.\n";
  for (const char* page : {"r", "m"}) {
    ::testing::internal::CaptureStderr();
    const http::Response response = dispatch(request("GET", page, "abc"), app, io);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.status, 503u) << page;
    EXPECT_EQ(response.headers, unavailable) << page;
    EXPECT_EQ(response.body, unavailableBody) << page;
    EXPECT_EQ(log.find("request on"), std::string::npos) << log;  // no page was rendered
  }

  // The lifetime is parsed (and its failure logged in debug mode) before the store is reached.
  const struct {
    std::string expiration;
    // A lifetime that parses is logged as well, with "<nil>" in place of an error. The last case
    // decodes %3C to "<" and expects "&lt;" in the log, so the value is escaped before it is
    // parsed.
    std::string logged;
  } lifetimes[] = {
      {"expiration=soon", "time: invalid duration \"soon\"\n"},
      {"expiration=0s", "<nil>\n"},
      {"expiration=%3C1h", "time: invalid duration \"&lt;1h\"\n"},
  };
  for (const auto& c : lifetimes) {
    ::testing::internal::CaptureStderr();
    const http::Response response = dispatch(createRequest("textarea=hi&" + c.expiration), app, io);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.status, 500u) << c.expiration;
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                         {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_NE(log.find(" " + c.logged), std::string::npos) << log;
    // The message is the short text "hi", so no expected log text may contain those two letters in
    // a row, even inside a longer word.
    EXPECT_EQ(log.find("hi"), std::string::npos) << "the message text was logged: " << log;
  }
}

}  // namespace
}  // namespace sablenote::web
