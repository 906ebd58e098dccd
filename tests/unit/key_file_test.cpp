/*
 * Checks how keyString reads or creates the key file and how checkKeyText judges its text. The
 * file name is relative, so the fixture moves the whole process into a fresh directory for each
 * test, and tests sharing a process cannot run at the same time. Reading and judging are separate
 * steps: keyString returns whatever the file holds, and checkKeyText then says whether it is
 * usable. Further tests cover a file that cannot be created, a failing random source and several
 * processes starting together.
 */
#include "secret/key_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "secret/cipher.h"
#include "unit/secret_test_support.h"

namespace sablenote::secret {
namespace {

namespace fs = std::filesystem;
using testing::logLinesOf;

const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kMissingFileLine = "open .encrypt-key: no such file or directory";

// The form of a newly created key: 32 bytes as 64 lower-case digits. Existing files may hold upper
// case, shorter keys or a line end, so this does not apply to them.
bool isLowerHexKey(const std::string& key) {
  return key.size() == 64 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Each test runs in a fresh, empty working directory of its own.
class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "key_file_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern holds
    // the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    fs::current_path(directory_);
  }
  void TearDown() override {
    // Goes back before the removal, so that the process is not left with a deleted working
    // directory.
    fs::current_path(previous_);
    fs::remove_all(directory_);
  }

  static std::string fileContent(const fs::path& path = kKeyFileName) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  static void writeFile(const std::string& content, mode_t mode) {
    std::ofstream(std::string(kKeyFileName), std::ios::binary) << content;
    // Sets the mode after the file exists, so the process's umask has no say in it.
    fs::permissions(kKeyFileName, fs::perms(mode));
  }
  static mode_t fileMode() {
    struct stat st {};
    EXPECT_EQ(::stat(std::string(kKeyFileName).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permission bits, with set-id and sticky.
    return st.st_mode & 07777;
  }
  // The names in the working directory, to see that no temporary file is left behind.
  static std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(".")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // Replaces the content of *lines with what this one call logs, so lines from an earlier call do
  // not linger.
  static std::string callKeyString(std::vector<std::string>* lines) {
    // Begins as an error, so the check below fails if the lambda is not run.
    Result<std::string> key = Error{"not called"};
    *lines = logLinesOf([&] { key = keyString(); });
    EXPECT_TRUE(key.ok()) << key.error().text;
    return key ? *key : std::string();
  }

  fs::path previous_;
  fs::path directory_;
};

TEST_F(KeyFile, FirstStartCreatesOwnerOnlyFileAndSecondStartReadsItSilently) {
  std::vector<std::string> lines;
  const std::string first = callKeyString(&lines);
  // A missing file is logged but is not an error: the call goes on to create the key. The second
  // call finds the file and has nothing to log.
  EXPECT_EQ(lines, std::vector<std::string>{kMissingFileLine});
  EXPECT_TRUE(isLowerHexKey(first)) << first.size() << " characters";
  EXPECT_EQ(fileContent(), first);
  EXPECT_EQ(fileMode(), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{".encrypt-key"});
  EXPECT_EQ(checkKeyText(first), std::nullopt);

  const std::string second = callKeyString(&lines);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(second, first);
}

TEST_F(KeyFile, ExistingFileIsUsedVerbatimAndLeftAsItIs) {
  struct Case {
    const char* what;
    std::string content;
    bool usable;
  };
  std::string upperKey = kKey;
  for (char& c : upperKey) c = char(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"line end", kKey + "\n", true},           {"upper case", upperKey, true},
      {"AES-128 key", kKey.substr(0, 32), true}, {"empty", "", false},
      {"not a key", "hello\n", false},
  };
  for (const Case& c : cases) {
    // 0644 is wider than the 0600 of a created file, so the mode check below shows that an
    // existing file's permissions are not tightened.
    writeFile(c.content, 0644);
    std::vector<std::string> lines;
    // An empty or unusable file still counts as present: its text is returned and no new key
    // replaces it. Refusing it is left to checkKeyText.
    EXPECT_EQ(callKeyString(&lines), c.content) << c.what;
    EXPECT_TRUE(lines.empty()) << c.what;
    EXPECT_EQ(fileContent(), c.content) << c.what;
    EXPECT_EQ(fileMode(), 0644u) << c.what;
    EXPECT_EQ(checkKeyText(c.content).has_value(), !c.usable) << c.what;
  }
}

TEST_F(KeyFile, CheckNamesTheDecodedLengthButNeverTheKey) {
  struct Case {
    std::string keyText;
    std::size_t bytes;
  };
  // The last two rows miss 32 bytes by one on either side: 66 digits decode to 33 bytes and 62
  // digits to 31.
  const Case cases[] = {{"", 0}, {"0102030405", 5}, {kKey + "aa", 33}, {kKey.substr(0, 62), 31}};
  for (const Case& c : cases) {
    const std::optional<Error> error = checkKeyText(c.keyText);
    ASSERT_TRUE(error.has_value()) << c.bytes;
    EXPECT_EQ(error->text, "invalid key in .encrypt-key: decodes to " + std::to_string(c.bytes) +
                               " bytes, expected 16, 24 or 32");
  }
  // A line end after the digits is not counted, so 64 digits with CRLF still give 32 bytes; 32 and
  // 48 digits give 16 and 24.
  for (const std::string& usable : {kKey, kKey + "\r\n", kKey.substr(0, 32), kKey.substr(0, 48)}) {
    EXPECT_EQ(checkKeyText(usable), std::nullopt) << usable.size();
  }
}

// The new key cannot be kept, so no key is given: a key for this run only would seal messages
// that no later start could open.
TEST_F(KeyFile, DirectoryInTheWayIsAnErrorNamingTheFile) {
  fs::create_directory(kKeyFileName);
  // Begins as a success, so ASSERT_FALSE below fails if the lambda is not run.
  Result<std::string> key = std::string("not called");
  const auto lines = logLinesOf([&] { key = keyString(); });
  EXPECT_EQ(lines, std::vector<std::string>{"read .encrypt-key: is a directory"});
  ASSERT_FALSE(key.ok());
  // The step that fails is a link, which refuses an existing name where a rename could replace it.
  // The entries check then shows that the temporary file was cleaned up.
  EXPECT_EQ(key.error().text,
            "cannot keep the new key in .encrypt-key: link .encrypt-key: file exists");
  EXPECT_TRUE(fs::is_directory(kKeyFileName));
  EXPECT_EQ(entries(), std::vector<std::string>{".encrypt-key"});
}

TEST_F(KeyFile, FailingRandomSourceIsAnErrorAndWritesNoFile) {
  int status = -1;
  // The missing file is logged before random bytes are needed, so that line is expected even
  // though no key results.
  const auto lines = logLinesOf([&] {
    status = testing::exitStatusWithFailingRandom(
        [] { return testing::failedWithRandomError(keyString()); });
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lines, std::vector<std::string>{kMissingFileLine});
  EXPECT_TRUE(entries().empty());
}

// Several starts at the same moment in one empty directory: all end up with the key that is in
// the file, and none reads it half written.
TEST_F(KeyFile, ConcurrentFirstStartsAgreeOnOneKey) {
  constexpr int kRounds = 20;
  constexpr int kProcesses = 4;
  const fs::path top = fs::current_path();
  // A round needs a new directory because the race to create the file exists only while there is
  // none.
  for (int round = 0; round < kRounds; ++round) {
    const fs::path dir = top / ("round" + std::to_string(round));
    fs::create_directory(dir);
    fs::current_path(dir);

    // The start gate: children block on reading this pipe until its write end is closed in all
    // processes, which releases them at nearly the same moment.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    std::vector<int> results;
    ::testing::internal::CaptureStderr();  // the children's missing-file lines
    for (int p = 0; p < kProcesses; ++p) {
      int result[2];
      ASSERT_EQ(::pipe(result), 0);
      const pid_t pid = ::fork();
      // The child closes its own copy of the gate's write end, or it would wait for itself. It
      // must leave through _exit, since returning into the test framework would run TearDown and
      // remove the shared directory.
      if (pid == 0) {
        ::close(start[1]);
        char go;
        (void)!::read(start[0], &go, 1);  // returns when the parent closes its end
        Result<std::string> key = keyString();
        // An error is sent as text too, so in the parent it fails the comparison with the stored
        // key and shows its cause.
        const std::string text = key ? *key : "error: " + key.error().text;
        (void)!::write(result[1], text.data(), text.size());
        ::_exit(0);
      }
      ASSERT_GT(pid, 0);
      ::close(result[1]);
      children.push_back(pid);
      results.push_back(result[0]);
    }
    ::close(start[0]);
    ::close(start[1]);  // all children go

    std::vector<std::string> keys;
    for (std::size_t p = 0; p < children.size(); ++p) {
      std::string key;
      std::array<char, 128> buffer;
      // Reads until end of file, which comes when the child exits. This depends on the parent
      // having closed its own copy of the write end after the fork.
      for (ssize_t n; (n = ::read(results[p], buffer.data(), buffer.size())) > 0;) {
        key.append(buffer.data(), static_cast<std::size_t>(n));
      }
      ::close(results[p]);
      int status = 0;
      ::waitpid(children[p], &status, 0);
      keys.push_back(key);
    }
    ::testing::internal::GetCapturedStderr();

    // A process that loses the race must return the key in the file and not the one it drew
    // itself, so the keys are compared with the file.
    const std::string stored = fileContent();
    EXPECT_TRUE(isLowerHexKey(stored)) << "round " << round;
    for (const std::string& key : keys) EXPECT_EQ(key, stored) << "round " << round;
    EXPECT_EQ(entries(), std::vector<std::string>{".encrypt-key"}) << "round " << round;
    fs::current_path(top);
  }
}

}  // namespace
}  // namespace sablenote::secret
