// The real executable's start-up: settings, .env, key file, start line and the fatal exits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/free_port.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/service.h"

namespace sablenote::test {
namespace {

using namespace std::chrono_literals;

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
const std::string kFatalText =
    " | Les paramètres d'environnements ne sont pas définis. Vérifiez que votre fichier '.env' "
    "soit bien présent et correspond aux valeurs attendu du 'env.example'\n";

// Runs the service in a fresh directory; the port is free unless the test sets APP_PORT.
struct Service {
  explicit Service(std::map<std::string, std::string> env = {}, const std::string& dotenv = "",
                   const std::optional<std::string>& keyFile = std::nullopt)
      : env(std::move(env)), ownPort(!this->env.count("APP_PORT")) {
    if (ownPort) this->env["APP_PORT"] = std::to_string(port);
    if (!dotenv.empty()) std::ofstream(dir.path() / ".env") << dotenv;
    if (keyFile) std::ofstream(dir.path() / ".encrypt-key") << *keyFile;
    process.emplace(std::vector<std::string>{SABLENOTE_EXE}, dir.path(), this->env);
  }

  // Waits until it listens; should another process have taken the port it drew, starts again on
  // another one.
  bool started() {
    for (int attempt = 1;; ++attempt) {
      const Listening listening = awaitListening(*process, {port});
      if (listening != Listening::kPortTaken || !ownPort || attempt >= 3) {
        return listening == Listening::kYes;
      }
      port = freePort();
      env["APP_PORT"] = std::to_string(port);
      process.reset();
      process.emplace(std::vector<std::string>{SABLENOTE_EXE}, dir.path(), env);
    }
  }

  std::map<std::string, std::string> env;
  bool ownPort;  // the port was drawn here, not set by the test
  int port = freePort();
  TempDir dir;
  std::optional<Process> process;
};

TEST(Startup, BadNumericSettingEndsWithFatalMessageAndStatusOne) {
  const std::map<std::string, std::string> cases[] = {
      {{"REDIS_PORT", "6380a"}},
      {{"REDIS_PORT", " 6380"}},
      {{"REDIS_PORT", "6380 "}},
      {{"REDIS_PORT", "99999999999999999999"}},
      {{"REDIS_DB", "x"}},
      {{"APP_NAME", "X"}, {"REDIS_PORT", "x"}},
      {{"MAX_BODY_MEMORY", "-1"}},
      {{"MAX_BODY_MEMORY", "256MiB"}},
      {{"MAX_MESSAGE_BYTES", "24MiB"}},
      {{"MAX_MESSAGE_BYTES", "-5"}},
  };
  for (const auto& env : cases) {
    Service s(env);
    ASSERT_EQ(s.process->waitExit(10s), 1);
    std::string name = env.count("APP_NAME") ? env.at("APP_NAME") : "quillmark-sablenote";
    std::string err = s.process->stderrText();
    EXPECT_TRUE(std::regex_search(err, std::regex("^" + kStamp + "No .env file to load\n"))) << err;
    auto fatalAt = err.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(err.substr(fatalAt, 20), std::regex(kStamp))) << err;
    EXPECT_EQ(err.substr(fatalAt + 20), name + kFatalText) << err;
  }
}

TEST(Startup, BadMaxLifetimeEndsWithALineThatNamesIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"15d", R"(MAX_LIFETIME: time: unknown unit "d" in duration "15d")"},
      {"-1h", "MAX_LIFETIME: must be above zero"},
  };
  for (const auto& [value, line] : cases) {
    Service s(std::map<std::string, std::string>{{"MAX_LIFETIME", value}});
    ASSERT_EQ(s.process->waitExit(10s), 1) << value;
    const std::string err = s.process->stderrText();
    EXPECT_TRUE(std::regex_search(err, std::regex(kStamp + std::string(line) + "\n$"))) << err;
  }
}

TEST(Startup, DefaultsLogTheMissingEnvFileThenTheStartLineAndServe) {
  Service s;
  ASSERT_TRUE(s.started()) << s.process->stderrText();
  std::string err = s.process->stderrText();
  EXPECT_TRUE(
      std::regex_search(err, std::regex("^" + kStamp + "No .env file to load\n" + kStamp +
                                        "open .encrypt-key: " + "no such file or directory\n" +
                                        kStamp + "quillmark-sablenote started and listen on port " +
                                        std::to_string(s.port) + R"( \.\.\.\n)")))
      << err;
  // The listener opens just after the start line.
  auto answer = get(s.port, "/public/css/style.css");
  for (int i = 0; i < 100 && answer.status == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    answer = get(s.port, "/public/css/style.css");
  }
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("content-type"), "text/css; charset=utf-8");

  // The key file is made once, owner-only, 64 lower-case hex digits and nothing else.
  struct stat st {};
  ASSERT_EQ(::stat((s.dir.path() / ".encrypt-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string key = readFile(s.dir.path() / ".encrypt-key");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key.size();
  EXPECT_EQ(err.find(key), std::string::npos) << "the key must never be logged";
}

TEST(Startup, EnvFileFillsOnlyWhatTheEnvironmentLacks) {
  Service s({{"APP_NAME", "from-env"}}, "APP_NAME=from-file\nREDIS_DB=bad\n");
  // REDIS_DB from the file is applied (the environment lacks it), so start-up fails with the
  // environment's name in the message.
  ASSERT_EQ(s.process->waitExit(10s), 1);
  EXPECT_NE(s.process->stderrText().find("from-env | Les paramètres"), std::string::npos)
      << s.process->stderrText();
  EXPECT_EQ(s.process->stderrText().find("No .env file to load"), std::string::npos);
}

TEST(Startup, MalformedEnvFileIsIgnoredWhole) {
  Service s({}, "APP_NAME=from-file\nMALFORMED\n");
  ASSERT_TRUE(s.started());
  std::string err = s.process->stderrText();
  EXPECT_NE(err.find("No .env file to load"), std::string::npos);
  EXPECT_NE(err.find("quillmark-sablenote started"), std::string::npos) << err;
}

TEST(Startup, KeyTextThatIsNotAnAesKeyStopsStartup) {
  for (const std::string& key : std::vector<std::string>{"", "abcd", std::string(64, 'z')}) {
    Service s({}, "", key);
    ASSERT_EQ(s.process->waitExit(10s), 1) << key;
    std::string err = s.process->stderrText();
    EXPECT_NE(err.find(".encrypt-key"), std::string::npos) << err;
    EXPECT_EQ(err.find("started and listen"), std::string::npos) << err;
    if (!key.empty()) {
      EXPECT_EQ(err.find(key), std::string::npos) << "the key must never be logged";
    }
  }
}

// A working directory where no file can be made: the new key could not be kept, so start-up
// stops before serving rather than seal messages that no later start could open.
//
// Mode 0555 stops everyone but root, and CI runs as root. So a root test runs the service through
// util-linux `setpriv` as the unprivileged user nobody: unlike an immutable attribute or a
// read-only mount, that needs no particular filesystem, no mount rights and leaves nothing to
// undo. The harness opens the captured output files (in the directory) before dropping rights.
TEST(Startup, KeyThatCannotBeWrittenStopsStartup) {
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0555));
  std::vector<std::string> argv{SABLENOTE_EXE};
  if (::geteuid() == 0) {
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  }
  Process service(argv, dir.path(), {{"APP_PORT", std::to_string(freePort())}});
  const std::optional<int> status = service.waitExit(10s);
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0700));  // so it can be removed
  ASSERT_EQ(status, 1) << service.stderrText();

  const std::string err = service.stderrText();
  EXPECT_TRUE(std::regex_search(
      err, std::regex(kStamp + R"(open \.encrypt-key: no such file or directory\n)" + kStamp +
                      R"(cannot keep the new key in \.encrypt-key: )" +
                      R"(open \.encrypt-key\.XXXXXX: permission denied\n$)")))
      << err;
  EXPECT_EQ(err.find("started and listen"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".encrypt-key"));
}

TEST(Startup, KeyFileWithLineEndIsUsedAsIs) {
  std::string key = std::string(64, 'a') + "\n";
  Service s({}, "", key);
  ASSERT_TRUE(s.started()) << s.process->stderrText();
  EXPECT_EQ(readFile(s.dir.path() / ".encrypt-key"), key);
  EXPECT_EQ(s.process->stderrText().find(".encrypt-key"), std::string::npos);
}

TEST(Startup, ListenerFailureComesAfterTheStartLine) {
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  int port = freePort();
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);

  for (const std::string& appPort : std::vector<std::string>{std::to_string(port), "abc"}) {
    Service s({{"APP_PORT", appPort}});
    ASSERT_EQ(s.process->waitExit(10s), 1) << appPort;
    std::string err = s.process->stderrText();
    auto startLine = err.find("started and listen on port " + appPort + " ...\n");
    ASSERT_NE(startLine, std::string::npos) << err;
    std::string after = err.substr(err.find('\n', startLine) + 1);
    EXPECT_TRUE(std::regex_match(after, std::regex(kStamp + ".+\n"))) << err;
  }
  ::close(busy);
}

}  // namespace
}  // namespace sablenote::test
