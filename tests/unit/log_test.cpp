/*
 * Checks the log writer by capturing standard error around each call and comparing the text that
 * follows the date-and-time prefix. The cases cover how operands are joined and escaped, how the
 * final newline is handled, and whether lines stay whole when several threads write at once. The
 * fatal call ends its process, so it runs as a death test instead of through the capture helper.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <thread>
#include <vector>

namespace sablenote::log {
namespace {

// The pattern matches exactly 20 characters, 10 for the date, 8 for the time and 2 blanks, hence
// the `substr(20)` in the tests.
const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

std::string capture(const std::function<void()>& write) {
  testing::internal::CaptureStderr();
  write();
  return testing::internal::GetCapturedStderr();
}

TEST(Log, LineStartsWithZeroPaddedDateAndJoinsOperandsWithBlanks) {
  std::string out = capture([] { print("abc", "created", 42); });
  ASSERT_GE(out.size(), 20u);
  EXPECT_TRUE(std::regex_match(out.substr(0, 20), kStamp)) << out;
  EXPECT_EQ(out.substr(20), "abc created 42\n");
}

TEST(Log, AbsentErrorReadsNil) {
  std::optional<Error> none;
  EXPECT_EQ(capture([&] { print(none); }).substr(20), "<nil>\n");
  EXPECT_EQ(capture([&] { print(std::optional<Error>(Error{"boom"})); }).substr(20), "boom\n");
}

TEST(Log, FormatWithItsOwnNewlineGetsNoSecondOne) {
  EXPECT_EQ(capture([] { line("text\n"); }).substr(20), "text\n");
  EXPECT_EQ(capture([] { line(""); }).substr(20), "\n");
}

// Control bytes become `\x` and two lower-case hex digits. The valid pair c3 a9 passes through,
// while a lone c3 is escaped. The separator e2 80 a8 is valid UTF-8 but is escaped too, because
// some viewers break lines at it.
TEST(Log, OperandsCanNeitherBreakTheLineNorForgeAnother) {
  const std::pair<std::string, std::string> cases[] = {
      {"x\nFORGED LINE", "x\\x0aFORGED LINE"},
      {"a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"caf\xc3\xa9 ok, caf\xc3 not", "caf\xc3\xa9 ok, caf\\xc3 not"},
      {"line and paragraph\xe2\x80\xa8separators", "line and paragraph\\xe2\\x80\\xa8separators"},
  };
  for (const auto& [operand, shown] : cases) {
    EXPECT_EQ(capture([&] { print(operand, "does not exist"); }).substr(20),
              shown + " does not exist\n")
        << operand;
  }
  // Only a final newline is the line's own end.
  EXPECT_EQ(capture([] { line("x\ny\n"); }).substr(20), "x\\x0ay\n");
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  // The threads are joined inside the captured call, so all 4 * 200 lines are written before the
  // capture ends.
  std::string out = capture([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) print("thread", t, "line", i);
      });
    }
    for (auto& th : threads) th.join();
  });
  std::istringstream in(out);
  std::string l;
  int count = 0;
  const std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+)");
  while (std::getline(in, l)) {
    EXPECT_TRUE(std::regex_match(l, whole)) << l;
    ++count;
  }
  EXPECT_EQ(count, 800);
}

TEST(LogDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(fatal("listen tcp: address already in use"), testing::ExitedWithCode(1),
              "listen tcp: address already in use");
}

}  // namespace
}  // namespace sablenote::log
