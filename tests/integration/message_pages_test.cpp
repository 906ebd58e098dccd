// The message pages on the real executable and a real redis-server, against what a hostile or
// unlucky reader can do: identifiers the service never made, texts made to forge log lines,
// lifetimes beyond the operator's bound, and messages that this instance cannot open.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/service.h"

namespace sablenote::test {
namespace {

using namespace std::chrono_literals;

// Drives the message pages of a running service over HTTP and checks each outcome on three sides:
// the page returned, what Redis holds or has counted, and what the service wrote to stderr. Some
// tests plant values in Redis directly or add a second instance on the same Redis, so that a page
// meets a message its key cannot open. Counters and log sizes are read just before the requests
// under test, because the checks look at what those requests added.
const std::string kGone = "Message introuvable ou déjà consulté";
const std::string kCannotOpen =
    "Ce message ne peut pas être ouvert pour le moment. Réessayez plus tard.";
const std::string kQuestion = "Souhaitez-vous consulter le message ?";

// Another instance of the service on the same Redis, in a folder of its own: its own key.
struct Instance {
  Instance(int redisPort, std::map<std::string, std::string> env = {}) {
    // merge() keeps the entries already in env, so a caller's value wins over these defaults.
    env.merge(std::map<std::string, std::string>{{"APP_PORT", std::to_string(port)},
                                                 {"REDIS_HOST", "127.0.0.1"},
                                                 {"REDIS_PORT", std::to_string(redisPort)}});
    EXPECT_TRUE(startService(process, dir.path(), env)) << process->stderrText();
    // startService() may have moved to another port if this one was taken, and it leaves the port
    // really used in env.
    port = std::stoi(env.at("APP_PORT"));
    // Polls for up to 100 pauses of 50 ms, about 5 seconds, then goes on whether or not the page
    // answered.
    for (int i = 0; i < 100 && get(port, "/about").status != 200u; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  // The port has its value before the constructor body puts it in env. Members are destroyed in
  // reverse order, so the process goes before the folder it runs in.
  int port = freePort();
  TempDir dir;
  std::optional<Process> process;
};

// The lines that `log` gained after its first `from` bytes.
std::vector<std::string> linesAfter(const std::string& log, std::size_t from) {
  std::vector<std::string> lines;
  for (std::size_t at = from; at < log.size();) {
    const std::size_t end = log.find('\n', at);
    // With no final newline, end is npos and substr() stops at the end of the text: "ab\ncd" gives
    // "ab", then "cd". A closing newline adds no empty line.
    lines.push_back(log.substr(at, end - at));
    at = end == std::string::npos ? log.size() : end + 1;
  }
  return lines;
}

class MessagePages : public ServiceFixture {};

TEST_F(MessagePages, IdentifiersThatNoMessageCanHaveNeverReachRedis) {
  startService();
  redisCli("set session:admin precious");
  // The 23 characters are one more than the longest identifier looked up further down; the percent
  // codes stand for CR LF, a NUL and an accented letter.
  const std::string hostile[] = {
      "session:admin", std::string(23, 'z'), "0OIl1", "abc%0D%0Adel", "x%00y", "caf%C3%A9",
  };
  redisCli("config resetstat");
  for (const char* page : {"/m/", "/r/"}) {
    for (const std::string& id : hostile) {
      auto answer = get(port_, page + id);
      EXPECT_EQ(answer.status, 200u) << page << id;
      EXPECT_NE(answer.body.find(kGone), std::string::npos) << page << id;
    }
  }
  // Redis lists only commands run since the reset, so a missing entry means no calls at all. This
  // must be read before the "get" below, which would add an entry of its own.
  const std::string stats = redisCli("info commandstats");
  for (const char* command :
       {"cmdstat_get:", "cmdstat_getdel:", "cmdstat_pttl:", "cmdstat_strlen:"}) {
    EXPECT_EQ(stats.find(command), std::string::npos) << stats;
  }
  EXPECT_EQ(redisCli("get session:admin"), "precious");

  // Identifiers of every length the service makes (and shorter) are looked up.
  redisCli("config resetstat");
  for (std::size_t length = 1; length <= 22; ++length) {
    auto answer = get(port_, "/m/" + std::string(length, 'z'));
    EXPECT_NE(answer.body.find(kGone), std::string::npos) << length;
  }
  // Each of the 22 lookups costs one STRLEN even though no message exists. The comma ends the
  // number, so 220 calls would not match.
  EXPECT_NE(redisCli("info commandstats").find("cmdstat_strlen:calls=22,"), std::string::npos);
  const std::string uid = create("textarea=still+here");
  EXPECT_NE(get(port_, "/m/" + uid).body.find("<code>still here</code>"), std::string::npos);
}

TEST_F(MessagePages, HostileIdentifiersMakeOneLogLineEach) {
  startService({{"DEBUG", "true"}});
  const char* hostile[] = {
      "x%0aFORGED%20LINE", "x%0d%0aFORGED", "%1b%5b31mred", "%c3%28", "a%e2%80%a8b", "%00nul",
  };
  for (const char* id : hostile) {
    // The size before the request marks where this identifier's lines begin, leaving out those of
    // earlier rounds.
    const std::size_t before = service_->stderrText().size();
    EXPECT_EQ(get(port_, std::string("/r/") + id).status, 200u) << id;
    ASSERT_TRUE(service_->waitForStderr("request on r", 2s));
    // Gives any further line time to arrive; read at once, the log could look right while a forged
    // line was still on its way.
    std::this_thread::sleep_for(50ms);
    const std::string log = service_->stderrText();
    const auto lines = linesAfter(log, before);
    // "<identifier> does not exist", then "request on r".
    ASSERT_EQ(lines.size(), 2u) << id << ": " << log.substr(before);
    EXPECT_TRUE(lines[0].ends_with(" does not exist")) << lines[0];
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20 without
    // the cast.
    EXPECT_TRUE(std::none_of(lines[0].begin(), lines[0].end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20;
    })) << id;
    // These bytes are U+2028, a line separator. None of them is below 0x20, so the check above
    // lets them pass.
    EXPECT_EQ(lines[0].find("\xe2\x80\xa8"), std::string::npos) << id;
  }
}

TEST_F(MessagePages, MaxLifetimeBoundsEveryLifetime) {
  startService({{"MAX_LIFETIME", "360h"}});
  // 360 hours are 1296000 seconds, which longer requests are cut down to. Zero, negative,
  // unreadable or empty values get the default of 259200 seconds, or 72 hours.
  const std::pair<std::string, int> cases[] = {
      {"1h", 3600},    {"360h", 1296000}, {"2562047h", 1296000}, {"361h", 1296000},
      {"-1h", 259200}, {"0", 259200},     {"abc", 259200},       {"", 259200},
  };
  for (const auto& [expiration, ttl] : cases) {
    const std::string uid = create("textarea=x&expiration=" + expiration);
    EXPECT_NEAR(std::stoi(redisCli("ttl " + uid)), ttl, 2) << expiration;
  }
  // Below the default lifetime, the bound is also what a lifetime of zero or less gets.
  Instance shortBound(redis_.port(), {{"MAX_LIFETIME", "1h"}});
  for (const char* expiration : {"-1h", "0", "72h"}) {
    auto created =
        postForm(shortBound.port, "/create", std::string("textarea=x&expiration=") + expiration);
    ASSERT_EQ(created.status, 200u);
    // Drops 8 characters before the identifier and 3 after it: a body of 30 leaves 19. The status
    // check comes first because substr() throws if the body is shorter than 8.
    const std::string uid = created.body.substr(8, created.body.size() - 11);
    EXPECT_NEAR(std::stoi(redisCli("ttl " + uid)), 3600, 2) << expiration;
  }
}

TEST_F(MessagePages, MessageThatDoesNotOpenIsPutBackWithItsLifetime) {
  startService();
  Instance other(redis_.port());  // a key of its own
  const std::string uid = create("textarea=for+the+first+instance&expiration=1h");

  auto confirm = get(other.port, "/r/" + uid);  // the confirmation page only looks, as before
  EXPECT_EQ(confirm.status, 200u);
  EXPECT_NE(confirm.body.find(kQuestion), std::string::npos);

  // Taken after the confirmation page, so that only the failed read's lines are counted.
  const std::size_t logBefore = other.process->stderrText().size();
  auto failed = get(other.port, "/m/" + uid);
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.header("cache-control"), "no-store");
  EXPECT_NE(failed.body.find(kCannotOpen), std::string::npos) << failed.body;
  EXPECT_NE(failed.body.find("<title>quillmark-sablenote</title>"), std::string::npos);
  EXPECT_NE(failed.body.find("Votre message"), std::string::npos);
  EXPECT_EQ(failed.body.find("<code>"), std::string::npos);
  // PTTL answers -1 for a key without expiry and -2 for a missing one, so this shows both that the
  // message is back and that its lifetime came with it.
  EXPECT_NEAR(std::stoi(redisCli("pttl " + uid)), 3600000, 3000);
  const std::string log = other.process->stderrText();
  const auto lines = linesAfter(log, logBefore);
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_TRUE(lines[0].ends_with(" cipher: message authentication failed")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" a message that cannot be opened was put back")) << lines[1];
  // Searches the whole log, not just the new lines, so the confirmation request must not have
  // written the identifier either.
  EXPECT_EQ(log.find(uid), std::string::npos);

  // The instance that sealed the message can still open it, and this read uses it up: the next one
  // finds nothing.
  auto shown = get(port_, "/m/" + uid);
  EXPECT_EQ(shown.status, 200u);
  EXPECT_NE(shown.body.find("<code>for the first instance</code>"), std::string::npos);
  EXPECT_NE(get(port_, "/m/" + uid).body.find(kGone), std::string::npos);
}

TEST_F(MessagePages, ShortAndForeignValuesArePutBackToo) {
  startService();
  struct Case {
    const char* uid;
    const char* value;
    const char* lifetime;  // the "set" words after the value
    int pttl;
  };
  const Case cases[] = {
      {"TwentyFourHex", "0123456789abcdef01234567", "px 600000", 600000},  // 12 bytes
      {"GarbageText", "not-a-sealed-text", "px 600000", 600000},
      {"NoExpiry", "00", "", -1},
  };
  for (const Case& c : cases) {
    redisCli(std::string("set ") + c.uid + " " + c.value + " " + c.lifetime);
    auto failed = get(port_, std::string("/m/") + c.uid);
    EXPECT_EQ(failed.status, 500u) << c.uid;
    EXPECT_NE(failed.body.find(kCannotOpen), std::string::npos) << c.uid;
    EXPECT_EQ(redisCli(std::string("get ") + c.uid), c.value);
    const int pttl = std::stoi(redisCli(std::string("pttl ") + c.uid));
    // -1 means no expiry and must match exactly; a running lifetime has lost a little time by now.
    if (c.pttl < 0) {
      EXPECT_EQ(pttl, c.pttl) << c.uid;
    } else {
      EXPECT_NEAR(pttl, c.pttl, 3000) << c.uid;
    }
  }
  const std::string log = service_->stderrText();
  std::size_t putBack = 0;
  for (std::size_t at = log.find("was put back"); at != std::string::npos;
       at = log.find("was put back", at + 1)) {
    ++putBack;
  }
  // One line for each case, so a value put back without a log line, or logged twice, fails here.
  EXPECT_EQ(putBack, std::size(cases));
}

// A number from Redis's "info stats".
long long redisStat(const std::string& info, const std::string& name) {
  const std::size_t at = info.find(name + ":");
  // stoll() stops at the first character that is not a digit, so the rest of the text does no
  // harm. A missing name gives -1.
  return at == std::string::npos ? -1 : std::stoll(info.substr(at + name.size() + 1));
}

TEST_F(MessagePages, ConfirmationPageAsksOnlyWhetherTheMessageIsThere) {
  startService();
  const std::string big = create("expiration=1h&textarea=" + std::string(2 << 20, 'a'));
  const std::string small = create("expiration=1h&textarea=b");
  // Each byte of text takes two characters in Redis, plus 56 for the message: 2 x 2097152 + 56 =
  // 4194360.
  ASSERT_EQ(redisCli("strlen " + big), std::to_string((4 << 20) + 56));  // a 4 MiB value

  const long long before = redisStat(redisCli("info stats"), "total_net_output_bytes");
  std::string page;
  for (int i = 0; i < 5; ++i) {
    auto answer = get(port_, "/r/" + big);
    EXPECT_EQ(answer.status, 200u);
    page = answer.body;
  }
  const long long sent = redisStat(redisCli("info stats"), "total_net_output_bytes") - before;
  // The difference also holds the reply to the first "info", hence the room. Fetching the value
  // even once would send over 4 MiB, some 64 times the limit.
  EXPECT_LT(sent, 64 * 1024) << "five confirmation pages made Redis send " << sent << " bytes";

  // The page is the one of any stored message; the message itself is still whole.
  EXPECT_NE(page.find(kQuestion), std::string::npos);
  std::string smallPage = get(port_, "/r/" + small).body;
  // The two pages may differ only in the identifier, so swapping it in must make them equal.
  smallPage.replace(smallPage.find(small), small.size(), big);
  EXPECT_EQ(page, smallPage);
  auto read = get(port_, "/m/" + big);
  EXPECT_EQ(read.status, 200u);
  EXPECT_NE(read.body.find(std::string(2 << 20, 'a')), std::string::npos);
  auto gone = get(port_, "/r/" + big);
  EXPECT_EQ(gone.status, 200u);
  EXPECT_NE(gone.body.find(kGone), std::string::npos);
}

TEST_F(MessagePages, SealedValuesOverTheCeilingAreRefusedAndNothingIsStored) {
  // 2 x 1000 + 56: a text of 1000 bytes once escaped fits, 1001 does not.
  startService({{"MAX_MESSAGE_BYTES", "2056"}});
  struct Case {
    std::string text;  // form-encoded
    unsigned status;
  };
  // The escaped length decides, not the length sent: 995 + 5 = 1000 gives 2056 and fits, 996 + 5 =
  // 1001 gives 2058 and does not, while 996 + 4 = 1000 fits again.
  const Case cases[] = {
      {std::string(1000, 'a'), 200u},
      {std::string(1001, 'a'), 413u},
      {std::string(995, 'a') + "%22", 200u},  // '"' becomes "&#34;": 1000 bytes escaped
      {std::string(996, 'a') + "%22", 413u},
      {std::string(996, 'a') + "%3C", 200u},  // '<' becomes "&lt;": 1000 bytes escaped
  };
  long long stored = 0;
  for (const Case& c : cases) {
    auto answer = postForm(port_, "/create", "expiration=1h&textarea=" + c.text);
    EXPECT_EQ(answer.status, c.status) << c.text.size();
    if (answer.status == 200u) ++stored;
    // Checked after every request, so a refused text that still left a key behind shows up at its
    // own case.
    EXPECT_EQ(redisCli("dbsize"), std::to_string(stored)) << c.text.size();
  }
  EXPECT_NE(service_->stderrText().find("over MAX_MESSAGE_BYTES 2056"), std::string::npos);
}

}  // namespace
}  // namespace sablenote::test
