// Who may create, and how often, on the real executable with a real redis-server, and a real
// nginx in front as the login proxy: a creator header believed from the trusted proxy only, API
// tokens made by `sablenote add-token` and reloaded on SIGHUP, and rate counts that every
// instance on one Redis shares.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/service.h"

namespace sablenote::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The trusted proxy connects from here; test clients from 127.0.0.1 unless they say otherwise.
constexpr const char* kProxyAddress = "127.0.0.2";
const std::string kLoginRequired = "Connexion requise";
const std::string kForm = "id=\"form-message\"";

// One request on a connection of its own, from `source` (127.0.0.1 when none).
HttpAnswer send(int port, const std::string& method, const std::string& target,
                const Headers& headers = {}, const std::string& form = "",
                const char* source = nullptr) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  if (method == "POST") {
    raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n";
  }
  return parseAnswer(roundTrip(port, raw + "\r\n" + form, 15s, source));
}

HttpAnswer createFrom(int port, const Headers& headers = {}, const char* source = nullptr) {
  return send(port, "POST", "/create", headers, "textarea=le+secret&expiration=1h", source);
}

std::string uidOf(const HttpAnswer& answer) {
  std::smatch m;
  std::regex_match(answer.body, m, std::regex(R"re(\{"uid":"([0-9A-Za-z]+)"\}\n)re"));
  return m.empty() ? "" : m[1].str();
}

std::string basic(const std::string& user, const std::string& password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return "Basic " + out;
}

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits, bounded, until the wall clock is early enough in its minute for a handful of requests
// to fall in one window of a per-minute rate.
void startOfAMinute() {
  for (int i = 0; i < 200; ++i) {
    const std::time_t now = std::time(nullptr);
    if (now % 60 < 45) return;
    std::this_thread::sleep_for(100ms);
  }
}

class Creators : public ServiceFixture {
 protected:
  // The keys in Redis that hold messages (rate counts left out).
  std::vector<std::string> messageKeys() {
    std::vector<std::string> keys;
    std::istringstream lines(redisCli("--scan"));
    for (std::string key; std::getline(lines, key);) {
      if (!key.empty() && !key.starts_with("rate:")) keys.push_back(key);
    }
    return keys;
  }

  std::string metric(int metricsPort, const std::string& series) {
    const std::string text = get(metricsPort, "/metrics").body;
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return "";
    const auto value = at + series.size() + 2;
    return text.substr(value, text.find('\n', value) - value);
  }

  // Sends SIGHUP and waits, bounded, for a line holding `expected` to appear once more.
  bool reloadTokens(const std::string& expected) {
    const std::size_t before = occurrences(service_->stderrText(), expected);
    ::kill(service_->pid(), SIGHUP);
    for (int i = 0; i < 250; ++i) {
      if (occurrences(service_->stderrText(), expected) > before) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(Creators, BehindALoginProxyOnlyItsUsersCreateAndAnyoneReads) {
  const int metricsPort = freePort();
  startService({{"TRUSTED_PROXIES", std::string(kProxyAddress) + "/32"},
                {"CREATOR_HEADER", "X-Forwarded-User"},
                {"METRICS_PORT", std::to_string(metricsPort)},
                {"DEBUG", "true"}});
  Nginx nginx;
  const std::string hash = commandOutput("openssl passwd -apr1 'le mot de passe'");
  ASSERT_TRUE(hash.starts_with("$apr1$")) << hash;
  const std::string users = nginx.writeFile("htpasswd", "alice:" + hash + "\n");
  // The login covers the form and the creation only; the service learns the user's name from
  // the header, which nginx sets there and clears everywhere else.
  const std::string upstream = "proxy_pass http://127.0.0.1:" + std::to_string(port_) + ";\n" +
                               "proxy_bind " + kProxyAddress + ";\n" +
                               "proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n";
  const std::string login = "auth_basic \"sablenote\"; auth_basic_user_file " + users + ";\n" +
                            "proxy_set_header X-Forwarded-User $remote_user;\n" + upstream;
  ASSERT_TRUE(nginx.start("location / { proxy_set_header X-Forwarded-User \"\";\n" + upstream +
                          "}\nlocation = / {" + login + "}\nlocation = /home {" + login +
                          "}\nlocation = /create {" + login + "}\n"))
      << nginx.errorLog();
  const Headers alice{{"Authorization", basic("alice", "le mot de passe")}};

  // Through nginx: the login proxy asks, then lets its user in.
  EXPECT_EQ(send(nginx.port(), "GET", "/").status, 401u);
  EXPECT_EQ(createFrom(nginx.port()).status, 401u);
  EXPECT_EQ(createFrom(nginx.port(), {{"Authorization", basic("alice", "wrong")}}).status, 401u);
  const HttpAnswer home = send(nginx.port(), "GET", "/", alice);
  EXPECT_EQ(home.status, 200u);
  EXPECT_NE(home.body.find(kForm), std::string::npos);
  // A name of the user's own choosing is replaced by the one nginx vouches for.
  Headers forging = alice;
  forging.emplace_back("X-Forwarded-User", "mallory");
  const HttpAnswer created = createFrom(nginx.port(), forging);
  ASSERT_EQ(created.status, 200u) << created.raw;
  const std::string uid = uidOf(created);
  ASSERT_FALSE(uid.empty()) << created.body;

  // Reading needs no login, through nginx or not.
  EXPECT_EQ(send(nginx.port(), "GET", "/about").status, 200u);
  EXPECT_EQ(send(nginx.port(), "GET", "/r/" + uid).status, 200u);
  EXPECT_EQ(send(port_, "GET", "/public/css/style.css").status, 200u);
  EXPECT_EQ(send(port_, "GET", "/healthz").status, 200u);

  // Straight to the service from a peer that is not the trusted proxy: the header is not
  // believed, and nothing is stored.
  const Headers forged{{"X-Forwarded-User", "alice"}, {"X-Forwarded-For", kProxyAddress}};
  const HttpAnswer direct = send(port_, "GET", "/", forged);
  EXPECT_EQ(direct.status, 401u);
  EXPECT_NE(direct.body.find(kLoginRequired), std::string::npos);
  EXPECT_EQ(direct.body.find(kForm), std::string::npos);
  EXPECT_EQ(send(port_, "GET", "/home", forged).status, 401u);
  EXPECT_EQ(createFrom(port_, forged).status, 401u);
  EXPECT_EQ(createFrom(port_, forged, "127.0.0.3").status, 401u);
  // From the trusted proxy's own address, the header names the creator, if it is there once.
  EXPECT_EQ(createFrom(port_, {{"X-Forwarded-User", "bob"}}, kProxyAddress).status, 200u);
  EXPECT_EQ(
      createFrom(port_, {{"X-Forwarded-User", "bob"}, {"X-Forwarded-User", "eve"}}, kProxyAddress)
          .status,
      401u);
  EXPECT_EQ(createFrom(port_, {{"X-Forwarded-User", ""}}, kProxyAddress).status, 401u);
  EXPECT_EQ(messageKeys().size(), 2u);
  EXPECT_EQ(metric(metricsPort, "sablenote_creations_refused_total{reason=\"no_creator\"}"), "4");

  const HttpAnswer read = send(nginx.port(), "GET", "/m/" + uid);
  EXPECT_EQ(read.status, 200u);
  EXPECT_NE(read.body.find("le secret"), std::string::npos);

  // The creator's name is logged in debug mode only, quoted, and never beside an identifier.
  const std::string log = service_->stderrText();
  EXPECT_EQ(occurrences(log, "a creation by \"alice\""), 1u) << log;
  EXPECT_EQ(log.find("mallory"), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.find("alice") != std::string::npos && line.find(uid) != std::string::npos)
        << line;
  }
}

// `sablenote add-token NAME --file FILE`, run as an administrator would, in a folder of its own.
struct AddedToken {
  int status = -1;
  std::string out, err;
};
AddedToken addToken(const std::string& name, const std::string& file) {
  TempDir cwd;
  Process command({SABLENOTE_EXE, "add-token", name, "--file", file}, cwd.path(), {});
  const auto status = command.waitExit(10s);
  return {status.value_or(-1), command.stdoutText(), command.stderrText()};
}

TEST_F(Creators, TokensCreateUntilRemovedAndAreNeverShownAgain) {
  TempDir secrets;
  const std::string file = (secrets.path() / "tokens").string();
  const AddedToken deploy = addToken("deploy", file);
  const AddedToken ci = addToken("ci", file);
  for (const AddedToken* added : {&deploy, &ci}) {
    ASSERT_EQ(added->status, 0) << added->err;
    ASSERT_TRUE(std::regex_match(added->out, std::regex("[0-9a-f]{64}\n"))) << added->out;
    // Printed once, and only there.
    EXPECT_EQ(added->err.find(added->out.substr(0, 64)), std::string::npos) << added->err;
  }
  const std::string deployToken = deploy.out.substr(0, 64), ciToken = ci.out.substr(0, 64);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string lines = readFile(file);
  EXPECT_EQ(lines.find(deployToken), std::string::npos);
  EXPECT_EQ(lines.find(ciToken), std::string::npos);

  // Without --file, the file that CREATOR_TOKENS names; without either, nothing is made.
  {
    TempDir cwd;
    Process fromSetting({SABLENOTE_EXE, "add-token", "ops"}, cwd.path(),
                        {{"CREATOR_TOKENS", file}});
    EXPECT_EQ(fromSetting.waitExit(10s), 0) << fromSetting.stderrText();
    Process nowhere({SABLENOTE_EXE, "add-token", "ops"}, cwd.path(), {});
    EXPECT_EQ(nowhere.waitExit(10s), 1);
    EXPECT_NE(nowhere.stderrText().find("no token file"), std::string::npos);
    Process badName({SABLENOTE_EXE, "add-token", "a:b", "--file", file}, cwd.path(), {});
    EXPECT_EQ(badName.waitExit(10s), 1);
    Process unknown({SABLENOTE_EXE, "add-token", "ops", "--into", file}, cwd.path(), {});
    EXPECT_EQ(unknown.waitExit(10s), 2);
  }
  EXPECT_EQ(occurrences(readFile(file), "\nops:"), 1u);

  startService({{"CREATOR_TOKENS", file}, {"DEBUG", "true"}});
  const struct {
    const char* what;
    std::optional<std::string> authorization;
    unsigned status;
  } cases[] = {
      {"right", "Bearer " + deployToken, 200},
      {"right, scheme in lower case", "bearer " + ciToken, 200},
      {"wrong", "Bearer " + deployToken.substr(1) + "0", 401},
      {"absent", std::nullopt, 401},
      {"another scheme", "Basic " + deployToken, 401},
      {"no token", "Bearer", 401},
      {"more than a token", "Bearer " + deployToken + " extra", 401},
      {"the digest instead", "Bearer " + lines.substr(lines.find("deploy:") + 7, 64), 401},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    Headers headers;
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    const HttpAnswer answer = createFrom(port_, headers);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.raw;
    if (c.status == 401) {
      EXPECT_EQ(answer.header("www-authenticate"), "Bearer") << c.what;
    }
    stored += c.status == 200;
  }
  EXPECT_EQ(messageKeys().size(), stored);
  const HttpAnswer login = send(port_, "GET", "/");
  EXPECT_EQ(login.status, 401u);
  EXPECT_NE(login.body.find(kLoginRequired), std::string::npos);
  EXPECT_EQ(send(port_, "GET", "/", {{"Authorization", "Bearer " + ciToken}}).status, 200u);

  // A token removed from the file stops working at the reload; the others go on.
  std::string withoutDeploy;
  std::istringstream in(readFile(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("deploy:")) withoutDeploy += line + "\n";
  }
  std::ofstream(file, std::ios::trunc) << withoutDeploy;
  ASSERT_TRUE(reloadTokens("tokens reloaded: 2 tokens")) << service_->stderrText();
  EXPECT_EQ(createFrom(port_, {{"Authorization", "Bearer " + deployToken}}).status, 401u);
  EXPECT_EQ(createFrom(port_, {{"Authorization", "Bearer " + ciToken}}).status, 200u);

  // A file broken meanwhile is not taken: the tokens in use stay.
  std::ofstream(file, std::ios::app) << "broken line\n";
  ASSERT_TRUE(reloadTokens("tokens not reloaded: " + file + " line ")) << service_->stderrText();
  EXPECT_EQ(createFrom(port_, {{"Authorization", "Bearer " + ciToken}}).status, 200u);

  const std::string log = service_->stderrText() + service_->stdoutText();
  EXPECT_EQ(log.find(deployToken), std::string::npos) << log;
  EXPECT_EQ(log.find(ciToken), std::string::npos) << log;
  EXPECT_EQ(log.find("broken line"), std::string::npos) << log;
}

TEST_F(Creators, AMalformedTokenFileStopsStartUpNamingItsLine) {
  const std::string file = (dir_.path() / "tokens").string();
  const std::string secretLooking = "deploy:" + std::string(63, 'a');
  std::ofstream(file) << "# tokens\n" << secretLooking << "\n";
  ASSERT_TRUE(redis_.start());
  Process service({SABLENOTE_EXE}, dir_.path(),
                  {{"APP_PORT", std::to_string(port_)},
                   {"REDIS_PORT", std::to_string(redis_.port())},
                   {"CREATOR_TOKENS", file}});
  EXPECT_EQ(service.waitExit(10s), 1);
  const std::string log = service.stderrText();
  EXPECT_NE(log.find("CREATOR_TOKENS: " + file +
                     " line 2: expected name:<SHA-256 of the token in 64 hex digits>"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(secretLooking), std::string::npos) << log;
}

TEST_F(Creators, TheRateCountsEachClientThatTheTrustedProxyNames) {
  const int metricsPort = freePort();
  startService({{"TRUSTED_PROXIES", kProxyAddress},
                {"CREATE_RATE", "5/m"},
                {"METRICS_PORT", std::to_string(metricsPort)}});
  startOfAMinute();
  const Headers first{{"X-Forwarded-For", "198.51.100.7"}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(createFrom(port_, first, kProxyAddress).status, 200u) << "creation " << i + 1;
  }
  const HttpAnswer sixth = createFrom(port_, first, kProxyAddress);
  EXPECT_EQ(sixth.status, 429u) << sixth.raw;
  const int retryAfter = std::atoi(sixth.header("retry-after").c_str());
  EXPECT_GE(retryAfter, 1) << sixth.raw;
  EXPECT_LE(retryAfter, 60) << sixth.raw;
  EXPECT_EQ(messageKeys().size(), 5u);
  EXPECT_EQ(metric(metricsPort, "sablenote_creations_refused_total{reason=\"rate\"}"), "1");

  // Another client behind the same proxy has a count of its own, and so has the proxy's own
  // address when it writes nothing; only the right-most untrusted entry names the client.
  EXPECT_EQ(createFrom(port_, {{"X-Forwarded-For", "198.51.100.8"}}, kProxyAddress).status, 200u);
  EXPECT_EQ(
      createFrom(port_, {{"X-Forwarded-For", "198.51.100.8, 198.51.100.7"}}, kProxyAddress).status,
      429u);
  EXPECT_EQ(createFrom(port_, {}, kProxyAddress).status, 200u);
  // A peer that is not trusted is its own client, whatever it writes.
  EXPECT_EQ(createFrom(port_, first).status, 200u);

  // The counts are kept under digests, with an expiry: no address in the clear.
  std::istringstream keys(redisCli("--scan --pattern 'rate:*'"));
  int counts = 0;
  for (std::string key; std::getline(keys, key); ++counts) {
    EXPECT_TRUE(std::regex_match(key, std::regex(R"(rate:\{[0-9a-f]{32}\}:\d+)"))) << key;
    const int pttl = std::atoi(redisCli("pttl '" + key + "'").c_str());
    EXPECT_GT(pttl, 0) << key;
    EXPECT_LE(pttl, 60000) << key;
  }
  EXPECT_EQ(counts, 4);

  // Without Redis, nothing is let through uncounted.
  redis_.stop();
  EXPECT_EQ(createFrom(port_, {{"X-Forwarded-For", "198.51.100.9"}}, kProxyAddress).status, 503u);
}

TEST_F(Creators, InstancesOnOneRedisShareTheCount) {
  startService({{"CREATE_RATE", "5/m"}});
  TempDir otherDir;
  fs::copy_file(dir_.path() / ".encrypt-key", otherDir.path() / ".encrypt-key");
  const int otherPort = freePort();
  Process other({SABLENOTE_EXE}, otherDir.path(),
                {{"APP_PORT", std::to_string(otherPort)},
                 {"REDIS_HOST", "127.0.0.1"},
                 {"REDIS_PORT", std::to_string(redis_.port())},
                 {"CREATE_RATE", "5/m"}});
  ASSERT_TRUE(other.waitForStderr("started and listen on port", 10s)) << other.stderrText();
  for (int i = 0; i < 100 && get(otherPort, "/about").status != 200u; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  startOfAMinute();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(createFrom(port_).status, 200u) << "first, " << i + 1;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(createFrom(otherPort).status, 200u) << "other, " << i + 1;
  EXPECT_EQ(createFrom(otherPort).status, 429u);
  EXPECT_EQ(createFrom(port_).status, 429u);
  EXPECT_EQ(messageKeys().size(), 5u);
}

}  // namespace
}  // namespace sablenote::test
