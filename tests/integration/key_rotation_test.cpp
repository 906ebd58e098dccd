// Key rotation on the real executable with a real redis-server: `sablenote rotate-key`, its
// fleet options, and the reload of both key files on SIGHUP or at a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "secret/cipher.h"
#include "support/free_port.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/service.h"

namespace sablenote::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Rotates encryption keys under running services and checks that older messages still open. Each
// instance works in a directory of its own that holds .encrypt-key and .encrypt-key.previous. The
// rotate-key command changes those files, and the service takes them up on SIGHUP through reload()
// or on a new start(). Results are checked in the files, the log, the metrics and the sealed text
// in Redis, which the tests decrypt themselves with each key. The key file has to be written
// before start(), and a rotation shows in the service only after a reload or restart.
const std::string kKeyA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kKeyN = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string kBadLineTwo =
    "invalid key in .encrypt-key.previous line 2: decodes to 5 bytes, expected 16, 24 or 32";

void writeFile(const fs::path& path, const std::string& content) {
  // The temporary stream is closed at the end of the statement, so the content is written out
  // before a command or a reload reads the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  // The mask drops the file type and keeps the permission bits. A missing file gives 0, which
  // matches none of the expected modes.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct CommandResult {
  int status = -1;
  std::string out, err;
};

// Runs the executable with `args` in `dir` (its output kept outside it), as `asUser` when given.
CommandResult runSablenote(const fs::path& dir, const std::string& args,
                           const std::string& asUser = "") {
  // The test with an unwritable directory could not redirect output into it, so both streams go to
  // a directory apart.
  TempDir outputs;
  const fs::path out = outputs.path() / "out", err = outputs.path() / "err";
  const std::string prefix =
      asUser.empty() ? "" : "setpriv --reuid=" + asUser + " --regid=" + asUser + " --clear-groups ";
  // The shell opens the two output files before it runs setpriv, so the command needs no right to
  // create them when it runs as another user.
  const std::string command = "cd '" + dir.string() + "' && " + prefix + "'" SABLENOTE_EXE "' " +
                              args + " >'" + out.string() + "' 2>'" + err.string() + "'";
  const int raw = std::system(command.c_str());
  // system() returns a wait status, which has to be unpacked; a command ended by a signal gives
  // -1.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
}

// One instance of the service in a working directory of its own.
struct Instance {
  int port = freePort();
  int metricsPort = freePort();
  TempDir dir;
  // Empty until start(), so that a test can write the key files first. Declared after dir, so the
  // process is destroyed before its working directory.
  std::optional<Process> process;

  void start(int redisPort) {
    std::map<std::string, std::string> env{{"APP_NAME", "Sable"},
                                           {"APP_PORT", std::to_string(port)},
                                           {"METRICS_PORT", std::to_string(metricsPort)},
                                           {"REDIS_HOST", "127.0.0.1"},
                                           {"REDIS_PORT", std::to_string(redisPort)}};
    const bool listening = startService(process, dir.path(), env, {"APP_PORT", "METRICS_PORT"});
    // The ports are read back because startService() may have put others into env than those
    // picked above.
    port = std::stoi(env.at("APP_PORT"));
    metricsPort = std::stoi(env.at("METRICS_PORT"));
    ASSERT_TRUE(listening) << log();
    // An open port does not yet prove that pages are served, so /about is asked up to 100 times,
    // 50 ms apart.
    for (int i = 0; i < 100 && get(port, "/about").status != 200u; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }

  // Sends SIGHUP and waits for the `n`-th reload line; that line.
  std::string reload() {
    // Counted before the signal; a quick reload could otherwise be included already, and the wait
    // would look for a line that never comes.
    const std::size_t before = reloadLines().size();
    ::kill(process->pid(), SIGHUP);
    for (int i = 0; i < 250 && reloadLines().size() == before; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    const auto lines = reloadLines();
    // After about 5 seconds without a new line the result is empty, which equals none of the
    // expected lines.
    return lines.size() > before ? lines.back() : "";
  }

  std::vector<std::string> reloadLines() const {
    // Captures the message without its timestamp. The final newline is part of the pattern, so a
    // line that is only half written is not counted yet.
    static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (Sable keys [^\n]*)\n)");
    std::vector<std::string> found;
    const std::string text = log();
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      found.push_back((*it)[1]);
    }
    return found;
  }

  std::string create(const std::string& text) {
    // The text goes into the form unescaped, so callers must keep to characters that need no
    // encoding, such as letters, digits and hyphens.
    auto answer = postForm(port, "/create", "textarea=" + text + "&expiration=1h");
    std::smatch m;
    // The match refers to characters inside answer.body, so answer has to stay alive while m is
    // used.
    std::regex_match(answer.body, m, std::regex(R"re(\{"uid":"([0-9A-Za-z]+)"\}\n)re"));
    EXPECT_FALSE(m.empty()) << answer.raw;
    return m.empty() ? "" : m[1].str();
  }

  // The message page: its status, and whether it shows `text`.
  bool reads(const std::string& uid, const std::string& text) {
    // Opening the page consumes the message, so this can succeed only once for each identifier.
    const HttpAnswer answer = get(port, "/m/" + uid);
    return answer.status == 200u && answer.body.find(text) != std::string::npos;
  }

  std::string metric(const std::string& series) {
    const std::string text = get(metricsPort, "/metrics").body;
    // The leading newline ties the series to the start of a line, and the space makes sure that
    // its name is complete.
    const auto at = text.find("\n" + series + " ");
    return at == std::string::npos ? ""
                                   : text.substr(at + series.size() + 2,
                                                 text.find('\n', at + 1) - at - series.size() - 2);
  }

  std::string log() const { return process ? process->stderrText() + process->stdoutText() : ""; }
  std::string key() const { return readFile(dir.path() / ".encrypt-key"); }
  std::string previous() const { return readFile(dir.path() / ".encrypt-key.previous"); }
};

class KeyRotation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.start()); }

  std::string redisCli(const std::string& args) { return test::redisCli(redis_.port(), args); }

  // No output or log line holds a key, nor the first half of one.
  void expectNoKeyIn(const std::string& text, const std::vector<std::string>& keys) {
    // Each 64-digit key is searched as two halves of 32, so a line that shows either half fails,
    // and so does one with the whole key.
    for (const std::string& key : keys) {
      EXPECT_EQ(text.find(key.substr(0, 32)), std::string::npos) << text;
      EXPECT_EQ(text.find(key.substr(32)), std::string::npos) << text;
    }
  }

  // Creates a message under key A, rotates, then reloads (SIGHUP) or restarts, and checks the
  // files, both messages' keys, the metrics and every output.
  void rotateAndCheck(bool restart) {
    writeFile(one_.dir.path() / ".encrypt-key", kKeyA);
    one_.start(redis_.port());
    const std::string old = one_.create("sealed-under-A");

    // The service is still running while the files change; it learns of the new key only in the
    // reload or restart below.
    const CommandResult rotated = runSablenote(one_.dir.path(), "rotate-key");
    EXPECT_EQ(rotated.status, 0) << rotated.err;
    EXPECT_EQ(rotated.err, "");
    EXPECT_EQ(std::count(rotated.out.begin(), rotated.out.end(), '\n'), 1) << rotated.out;
    const std::string newKey = one_.key();
    EXPECT_TRUE(std::regex_match(newKey, std::regex("[0-9a-f]{64}"))) << newKey.size();
    EXPECT_NE(newKey, kKeyA);
    // The old key moves to the previous file with a newline after it, while the new current key is
    // exactly 64 digits and nothing more.
    EXPECT_EQ(one_.previous(), kKeyA + "\n");
    EXPECT_EQ(modeOf(one_.dir.path() / ".encrypt-key"), 0600u);
    EXPECT_EQ(modeOf(one_.dir.path() / ".encrypt-key.previous"), 0600u);

    if (restart) {
      one_.start(redis_.port());
    } else {
      EXPECT_EQ(one_.reload(), "Sable keys reloaded: 1 current, 1 previous");
    }
    const std::string fresh = one_.create("sealed-under-the-new-key");
    // Fetched before the message is read, since reading removes it from the store.
    const std::string stored = redisCli("get " + fresh);
    EXPECT_EQ(secret::decrypt(stored, newKey), "sealed-under-the-new-key");
    // An empty result shows that the old key no longer opens new messages, so the service really
    // seals with the new one.
    EXPECT_EQ(secret::decrypt(stored, kKeyA), "");
    EXPECT_TRUE(one_.reads(old, "sealed-under-A")) << one_.log();
    EXPECT_TRUE(one_.reads(fresh, "sealed-under-the-new-key"));
    // Two messages were opened since the keys were taken up, one sealed under each key, so each
    // counter stands at 1.
    EXPECT_EQ(one_.metric(R"(sablenote_messages_opened_total{key="previous"})"), "1");
    EXPECT_EQ(one_.metric(R"(sablenote_messages_opened_total{key="current"})"), "1");
    expectNoKeyIn(rotated.out + rotated.err + one_.log(), {kKeyA, newKey});
  }

  RedisServer redis_;
  Instance one_;
  Instance two_;
};

TEST_F(KeyRotation, AfterRotateKeyAndAReloadOldMessagesOpenAndNewOnesUseTheNewKey) {
  rotateAndCheck(false);
}

TEST_F(KeyRotation, AfterRotateKeyAndARestartOldMessagesOpenAndNewOnesUseTheNewKey) {
  rotateAndCheck(true);
}

TEST_F(KeyRotation, WithoutThePreviousKeysAnOldMessageGets500AndStaysStored) {
  writeFile(one_.dir.path() / ".encrypt-key", kKeyA);
  one_.start(redis_.port());
  const std::string old = one_.create("sealed-under-A");
  ASSERT_EQ(runSablenote(one_.dir.path(), "rotate-key").status, 0);
  EXPECT_EQ(one_.reload(), "Sable keys reloaded: 1 current, 1 previous");

  // The first reload knew both keys. Removing the file and reloading again takes key A away from
  // the running service.
  fs::remove(one_.dir.path() / ".encrypt-key.previous");
  EXPECT_EQ(one_.reload(), "Sable keys reloaded: 1 current, 0 previous");
  EXPECT_EQ(get(one_.port, "/m/" + old).status, 500u);
  // A message that no key opens must not be lost by the attempt, so that restoring the previous
  // key can still save it.
  EXPECT_EQ(redisCli("exists " + old), "1");
}

TEST_F(KeyRotation, AMalformedPreviousFileStopsStartUpButNotAReload) {
  writeFile(one_.dir.path() / ".encrypt-key", kKeyA);
  writeFile(one_.dir.path() / ".encrypt-key.previous", "# keys\n0123456789\n");
  // Built directly, since start() asserts that the service listens and here it must exit.
  one_.process.emplace(std::vector<std::string>{SABLENOTE_EXE}, one_.dir.path(),
                       std::map<std::string, std::string>{{"APP_PORT", std::to_string(one_.port)}});
  ASSERT_EQ(one_.process->waitExit(10s), 1);
  EXPECT_TRUE(std::regex_search(one_.log(), std::regex(kBadLineTwo + "\n$"))) << one_.log();

  writeFile(one_.dir.path() / ".encrypt-key.previous", kKeyN + "\n");
  one_.start(redis_.port());
  const std::string old = one_.create("sealed-under-A");
  ASSERT_EQ(runSablenote(one_.dir.path(), "rotate-key").status, 0);
  writeFile(one_.dir.path() / ".encrypt-key.previous", kKeyA + "\n0123456789\n");
  EXPECT_EQ(one_.reload(), "Sable keys not reloaded: " + kBadLineTwo);
  fs::remove(one_.dir.path() / ".encrypt-key");
  EXPECT_EQ(one_.reload(), "Sable keys not reloaded: open .encrypt-key: no such file or directory");
  // Still the keys of the start: the old message opens, and new ones are sealed under A.
  EXPECT_TRUE(one_.reads(old, "sealed-under-A"));
  EXPECT_EQ(secret::decrypt(redisCli("get " + one_.create("still-A")), kKeyA), "still-A");
  expectNoKeyIn(one_.log(), {kKeyA, kKeyN});
}

TEST_F(KeyRotation, RotateKeyThatCannotWriteChangesNothing) {
  const fs::path dir = one_.dir.path();
  writeFile(dir / ".encrypt-key", kKeyA);
  // The comment line and the mode 0640 set below act as markers: a rewritten file would probably
  // lose them, so the checks also notice a change that keeps the keys.
  writeFile(dir / ".encrypt-key.previous", "# old\n" + kKeyN + "\n");
  ::chmod((dir / ".encrypt-key").c_str(), 0600);
  ::chmod((dir / ".encrypt-key.previous").c_str(), 0640);
  // Root writes anywhere: the command then runs as nobody, owner of a directory it cannot write.
  const bool root = ::geteuid() == 0;
  if (root) {
    // With the files owned by user 65534 as well, that user can still read the key with mode 0600,
    // and the missing write permission on the directory remains as the cause of the failure.
    for (const fs::path& p : {dir, dir / ".encrypt-key", dir / ".encrypt-key.previous"}) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
  }
  ::chmod(dir.c_str(), 0500);
  // Both forms must fail while creating the temporary file for the previous keys, which is before
  // either key file has been touched.
  for (const char* args : {"rotate-key", "rotate-key --promote .encrypt-key.previous"}) {
    const CommandResult failed = runSablenote(dir, args, root ? "65534" : "");
    EXPECT_EQ(failed.status, 1) << args;
    EXPECT_EQ(failed.out, "") << args;
    EXPECT_TRUE(std::regex_match(
        failed.err, std::regex("rotate-key: open \\.encrypt-key\\.previous\\.XXXXXX: permission "
                               "denied \\(nothing changed\\)\n")))
        << failed.err;
    EXPECT_EQ(one_.key(), kKeyA);
    EXPECT_EQ(one_.previous(), "# old\n" + kKeyN + "\n");
    EXPECT_EQ(modeOf(dir / ".encrypt-key.previous"), 0640u);
    expectNoKeyIn(failed.out + failed.err, {kKeyA, kKeyN});
  }
  ::chmod(dir.c_str(), 0700);
}

TEST_F(KeyRotation, AFleetRotatesInTwoStepsWithEveryMessageOpeningEverywhere) {
  // Both instances begin with the same key and share one store, so a message can be created
  // through one and read through the other.
  for (Instance* instance : {&one_, &two_}) {
    writeFile(instance->dir.path() / ".encrypt-key", kKeyA);
    instance->start(redis_.port());
  }
  TempDir keys;
  writeFile(keys.path() / "next.key", kKeyN + "\n");
  const std::string nextKey = (keys.path() / "next.key").string();
  int sent = 0;
  // A message created through either instance opens through the other.
  const auto crossRead = [&](const std::string& step) {
    // Runs in both directions after each step, because a key known to one side only would break
    // just one of them.
    for (auto [from, to] : {std::pair{&one_, &two_}, std::pair{&two_, &one_}}) {
      // The running number gives each message its own text, so a page showing another message
      // cannot pass.
      const std::string text = "message-" + std::to_string(++sent);
      EXPECT_TRUE(to->reads(from->create(text), text)) << step << ": " << text;
    }
  };
  const auto step = [&](Instance& instance, const std::string& option, const std::string& line) {
    const CommandResult done =
        runSablenote(instance.dir.path(), "rotate-key " + option + " '" + nextKey + "'");
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(instance.reload(), line);
    crossRead(option + " on one instance");
  };
  crossRead("before");
  // Both instances must learn the next key before either one seals with it. If one_ were promoted
  // first, two_ could not open the messages that one_ creates.
  step(one_, "--add-previous", "Sable keys reloaded: 1 current, 1 previous");
  step(two_, "--add-previous", "Sable keys reloaded: 1 current, 1 previous");
  // Promotion swaps the roles: the next key becomes current and A becomes previous, so the reload
  // line shows the same counts as before.
  step(one_, "--promote", "Sable keys reloaded: 1 current, 1 previous");
  step(two_, "--promote", "Sable keys reloaded: 1 current, 1 previous");
  for (Instance* instance : {&one_, &two_}) {
    EXPECT_EQ(instance->key(), kKeyN);
    // Only A may be left here; the promoted key is no longer listed among the previous ones.
    EXPECT_EQ(instance->previous(), kKeyA + "\n");
    expectNoKeyIn(instance->log(), {kKeyA, kKeyN});
  }
}

}  // namespace
}  // namespace sablenote::test
