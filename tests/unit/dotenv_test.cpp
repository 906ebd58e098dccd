/*
 * Checks the parser on in-memory text and the loader on real files, down to the variables that end
 * up in the process environment. Table cases feed Parse through a string stream and compare
 * ordered pairs and an optional error; the fixture tests write files into a temporary directory,
 * call Load and read variables back. The environment is shared by the whole process and Load
 * leaves existing variables alone, so test names carry a common prefix and are cleared after each
 * test, and between rounds where a loop reuses them.
 */
#include "dotenv/dotenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It is needed to list variables, as getenv can only
// look up a known name.
extern char** environ;

namespace sablenote::dotenv {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

ParseResult parseText(const std::string& text) {
  std::istringstream in(text);
  return Parse(in);
}

// Ends every line, the last one included: {"A=1", "B=2"} with CR LF gives "A=1\r\nB=2\r\n". Input
// without a final line end has to be written out as raw text.
std::string joinLines(const std::vector<std::string>& lines, const std::string& lineEnd) {
  std::string text;
  for (const std::string& line : lines) text += line + lineEnd;
  return text;
}

struct ParseCase {
  const char* name;
  std::vector<std::string> lines;
  // Pairs in order of first appearance. When a line fails, those from the lines before it are
  // still expected: A=1, KEY, B=2 leaves only A.
  Pairs expected;
  std::optional<std::string> error;
};

// Every character with the Unicode White_Space property but LF, which ends a line.
const std::string kWhiteSpace =
    "\t\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83"
    "\xE2\x80\x84\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A"
    "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";

// References are resolved as each line is read, from earlier lines only. With A=1, B=$A, A=2 the
// result is A=2 in its first position and B=1. Names take upper-case letters and digits greedily,
// so $A2 looks up A2 and gives nothing, while $Ab looks up A and keeps the b, giving 1b.
const std::vector<ParseCase> kParseCases = {
    // Comments.
    {"trailing comment", {"KEY=value # comment"}, {{"KEY", "value"}}, {}},
    {"hash without blank", {"KEY=abc#def", "K2=a#"}, {{"KEY", "abc"}, {"K2", "a"}}, {}},
    {"hash inside quotes", {"KEY=\"a # b\" # c", "K2='#'"}, {{"KEY", "a # b"}, {"K2", "#"}}, {}},
    {"apostrophe in comment opens a quote", {"KEY=\"a\" # it's"}, {{"KEY", "\"a\" # it's"}}, {}},
    {"quoted segments survive between comments",
     {"KEY=a # note # \"x # y\" # z"},
     {{"KEY", "a # \"x # y\""}},
     {}},
    {"comment and blank lines ignored",
     {"# comment", "   ", "  \t # note", "\xE3\x80\x80", "\xC2\xA0# note", "", "K=1"},
     {{"K", "1"}},
     {}},
    // Keys and separators.
    {"export prefix",
     {"export A=1", "  export   B  =  1  ", "exportKEY=1", "export  =2", "export\v=3"},
     {{"A", "1"}, {"B", "1"}, {"exportKEY", "1"}, {"", "2"}, {"export\v", "3"}},
     {}},
    {"vertical tab is not a key blank", {"\vKEY=1"}, {{"\vKEY", "1"}}, {}},
    {"colon separator",
     {"KEY: value", "HP:a=b", "ADDR=db:6379", "export C: x"},
     {{"KEY", "value"}, {"HP", "a=b"}, {"ADDR", "db:6379"}, {"C", "x"}},
     {}},
    {"inner blank kept in key", {"MY KEY=1"}, {{"MY KEY", "1"}}, {}},
    {"empty key parsed", {"=value", "B=2"}, {{"", "value"}, {"B", "2"}}, {}},
    {"UTF-8 byte-order mark is part of the key",
     {"\xEF\xBB\xBFKEY=1"},
     {{"\xEF\xBB\xBFKEY", "1"}},
     {}},
    {"line without separator",
     {"A=1", "KEY", "B=2"},
     {{"A", "1"}},
     "Can't separate key from value"},
    {"export alone", {"export"}, {}, "Can't separate key from value"},
    {"separator only inside a comment", {"KEY # =x"}, {}, "Can't separate key from value"},
    // Quotes and escapes.
    {"single quotes are literal", {"A=1", "KEY='a $A \\n'"}, {{"A", "1"}, {"KEY", "a $A \\n"}}, {}},
    {"double-quote escapes",
     {"K1=\"a\\nb\"", "K2=\"\\t\"", "K3=\"x\\\"y\"", "K4=\"a\\rb\"", "K5=\"\\\\n\"",
      "K6=\"abc\\\""},
     {{"K1", "a\nb"}, {"K2", "t"}, {"K3", "x\"y"}, {"K4", "a\rb"}, {"K5", "\\n"}, {"K6", "abc\\"}},
     {}},
    {"escaped dollar",
     {"A=1", "K1=\"\\$A\"", "K2=\\$A", "K3=\"\\\\$A\"", "K4=\\${A}"},
     {{"A", "1"}, {"K1", "$A"}, {"K2", "$A"}, {"K3", "$A"}, {"K4", "${A}"}},
     {}},
    {"unquoted backslash unchanged", {"KEY=a\\nb"}, {{"KEY", "a\\nb"}}, {}},
    {"quote pairs",
     {"K1='a' 'b'", "K2=\"a\" b", "K3=''", "K4=\"\"", "K5=\"", "K6=  'a b'  "},
     {{"K1", "a' 'b"}, {"K2", "\"a\" b"}, {"K3", ""}, {"K4", ""}, {"K5", "\""}, {"K6", "a b"}},
     {}},
    // Unicode white space around values; invalid UTF-8 is never white space.
    {"unicode trimming",
     {"K1=" + kWhiteSpace + "v" + kWhiteSpace, "K0=\xC2\xA0 v \xE3\x80\x80", kWhiteSpace,
      "K2=\v v \f", "K3=v\xA0", "K4=v\xE2\x80", "K5=\xE2\x80\x80'q'"},
     {{"K1", "v"}, {"K0", "v"}, {"K2", "v"}, {"K3", "v\xA0"}, {"K4", "v\xE2\x80"}, {"K5", "q"}},
     {}},
    // References.
    {"braced reference", {"A=1", "B=${A}2"}, {{"A", "1"}, {"B", "12"}}, {}},
    {"name is taken as long as possible", {"A=1", "B=$A2"}, {{"A", "1"}, {"B", ""}}, {}},
    {"self reference uses earlier value", {"A=1", "A=$A$A"}, {{"A", "11"}}, {}},
    {"later line replaces in place", {"A=1", "B=$A", "A=2"}, {{"A", "2"}, {"B", "1"}}, {}},
    {"process environment never consulted", {"B=$HOME", "C=${PATH}"}, {{"B", ""}, {"C", ""}}, {}},
    {"lower-case names are not references",
     {"K1=$a", "K2=${lower}", "A=1", "K3=$Ab"},
     {{"K1", "$a"}, {"K2", "${lower}"}, {"A", "1"}, {"K3", "1b"}},
     {}},
    {"parenthesis drops the dollar", {"A=1", "KEY=$(A)"}, {{"A", "1"}, {"KEY", "(A)"}}, {}},
    {"unpaired braces and bare dollars",
     {"A=1", "K1=${A", "K2=$A}x", "K3=$}x", "K4=$", "K5=a$ b", "K6=${}"},
     {{"A", "1"},
      {"K1", "1"},
      {"K2", "1x"},
      {"K3", "$}x"},
      {"K4", "$"},
      {"K5", "a$ b"},
      {"K6", "${}"}},
     {}},
    {"double-quoted values expand, single-quoted do not",
     {"A=1", "K1=\"<$A>\"", "K2='<$A>'"},
     {{"A", "1"}, {"K1", "<1>"}, {"K2", "<$A>"}},
     {}},
};

TEST(Dotenv, ParsesEachLineKindWithLfAndCrLf) {
  for (const char* lineEnd : {"\n", "\r\n"}) {
    for (const ParseCase& c : kParseCases) {
      // For CR LF the second character is the line feed; for LF alone it is the terminating NUL,
      // which reads as false.
      SCOPED_TRACE(std::string(c.name) + (lineEnd[1] ? " (CR LF)" : " (LF)"));
      ParseResult result = parseText(joinLines(c.lines, lineEnd));
      EXPECT_EQ(result.error, c.error);
      // Compares a vector, so the order of the pairs counts as well as their content.
      EXPECT_EQ(result.envMap, c.expected);
    }
  }
}

TEST(Dotenv, CutsLinesOnlyAtLineFeed) {
  struct Case {
    std::string text;
    Pairs expected;
  };
  // In the third case the CR inside the quotes is kept, while the one before LF and the one at the
  // very end of the input are dropped.
  const std::vector<Case> cases = {
      {"A=1\rB=2", {{"A", "1\rB=2"}}},  // CR alone does not end a line
      {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"A='x\r'\r\nB=2\r", {{"A", "x\r"}, {"B", "2"}}},
      {"A=1\n\n\n", {{"A", "1"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    ParseResult result = parseText(c.text);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.envMap, c.expected);
  }
}

// A stream that yields one line and then fails.
class FailingBuffer : public std::streambuf {
 protected:
  // The first call exposes the four bytes of the line; once they are consumed the stream calls
  // again and gets the exception. Input functions of istream catch it and set badbit, which sets
  // this apart from an ordinary end of input.
  int_type underflow() override {
    if (served_) throw std::runtime_error("device gone");
    served_ = true;
    // strlen leaves the terminating NUL out of the readable range, so the reader sees "A=1\n" and
    // nothing more.
    setg(line_, line_, line_ + std::strlen(line_));
    return traits_type::to_int_type(line_[0]);
  }

 private:
  char line_[5] = "A=1\n";
  bool served_ = false;
};

TEST(Dotenv, ReadFailureFailsWholeParse) {
  FailingBuffer buffer;
  std::istream in(&buffer);
  ParseResult result = Parse(in);
  EXPECT_EQ(result.error, "read error");
  // The first line arrived complete, yet it is not returned. This differs from a malformed line,
  // which keeps the pairs before it.
  EXPECT_TRUE(result.envMap.empty());
}

// Every variable a Load test sets begins with this prefix; TearDown removes them all.
constexpr const char* kPrefix = "SNDOTENV_";

std::string var(const std::string& name) { return kPrefix + name; }

// Tells an absent variable (nullopt) from one set to an empty string, and copies the value because
// later changes to the environment may invalidate getenv's pointer.
std::optional<std::string> env(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

class DotenvLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs the six trailing X characters and overwrites them in place, so the pattern
    // must be a writable string; afterwards it holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "dotenv_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    unsetTestVariables();
    fs::remove_all(dir_);
  }

  // Works in two passes, because unsetenv alters the array that environ points to and would
  // disturb a walk still in progress.
  static void unsetTestVariables() {
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      std::string name = text.substr(0, text.find('='));
      // Searches for the prefix anywhere in the name instead of only at its start: the byte-order
      // mark test creates a variable with three bytes in front of it.
      if (name.find(kPrefix) != std::string::npos) names.push_back(name);
    }
    for (const std::string& name : names) ::unsetenv(name.c_str());
  }

  std::string writeFile(const std::string& name, const std::string& content) {
    fs::path path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before Load opens it. An existing file of that name is replaced, which the loops rely on.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(DotenvLoad, AppliesFileTheSameWithLfAndCrLf) {
  const std::vector<std::string> lines = {
      "# settings", var("A") + "=1", "export " + var("B") + "=\"x y\"",
      var("C") + "=${" + var("A") + "}2", var("D") + "='q' # note"};
  for (const char* lineEnd : {"\n", "\r\n"}) {
    SCOPED_TRACE(lineEnd[1] ? "CR LF" : "LF");
    std::string path = writeFile("vars.env", joinLines(lines, lineEnd));
    ASSERT_EQ(Load({path}), std::nullopt);
    EXPECT_EQ(env(var("A")), "1");
    EXPECT_EQ(env(var("B")), "x y");
    EXPECT_EQ(env(var("C")), "12");
    EXPECT_EQ(env(var("D")), "q");
    // Without this the second round would find the variables already set, and its checks would
    // pass on values left from the first.
    unsetTestVariables();
  }
}

TEST_F(DotenvLoad, KeepsVariablesAlreadyPresentEvenEmpty) {
  ::setenv(var("A").c_str(), "keep", 1);
  ::setenv(var("E").c_str(), "", 1);
  std::string path = writeFile(
      "vars.env", var("A") + "=1\n" + var("E") + "=1\n" + var("B") + "=$" + var("A") + "\n");
  ASSERT_EQ(Load({path}), std::nullopt);
  EXPECT_EQ(env(var("A")), "keep");
  // Being present is what counts, not having content: an empty variable is not filled from the
  // file.
  EXPECT_EQ(env(var("E")), "");
  EXPECT_EQ(env(var("B")), "1");  // references read the file, not the environment
}

TEST_F(DotenvLoad, MalformedLineSetsNothingFromFile) {
  std::string path =
      writeFile("vars.env", var("A") + "=1\n" + var("BAD") + "\n" + var("B") + "=2\n");
  EXPECT_EQ(Load({path}), "Can't separate key from value");
  // The line for A is valid and comes first, but a file is applied only once all of it has parsed.
  EXPECT_EQ(env(var("A")), std::nullopt);
  EXPECT_EQ(env(var("B")), std::nullopt);
}

TEST_F(DotenvLoad, ReportsOpenAndReadErrors) {
  std::string missing = (dir_ / "missing.env").string();
  EXPECT_EQ(Load({missing}), "open " + missing + ": no such file or directory");
  // A directory can be opened but not read, which produces the second form of message.
  EXPECT_EQ(Load({dir_.string()}), "read " + dir_.string() + ": is a directory");
}

TEST_F(DotenvLoad, StopsAtFirstFailingFileKeepingEarlierOnes) {
  std::string first = writeFile("first.env", var("X") + "=first\n" + var("A") + "=1\n");
  // X appears in both files to show precedence: once the first file has set it, it counts as
  // already present for the second.
  std::string second = writeFile("second.env", var("X") + "=second\n" + var("B") + "=2\n");
  std::string third = writeFile("third.env", var("C") + "=3\n");
  std::string missing = (dir_ / "missing.env").string();

  EXPECT_EQ(Load({first, second, missing, third}),
            "open " + missing + ": no such file or directory");
  EXPECT_EQ(env(var("X")), "first");  // a later file never replaces an earlier one
  EXPECT_EQ(env(var("A")), "1");
  EXPECT_EQ(env(var("B")), "2");
  EXPECT_EQ(env(var("C")), std::nullopt);  // never opened
}

TEST_F(DotenvLoad, DefaultsToDotEnvInWorkingDirectory) {
  writeFile(".env", var("A") + "=1\n");
  fs::path before = fs::current_path();
  fs::current_path(dir_);
  // The result is held until the working directory is restored, because that directory belongs to
  // the whole process and a failed check must not leave it changed for other tests.
  std::optional<std::string> error = Load();
  fs::current_path(before);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(env(var("A")), "1");
}

TEST_F(DotenvLoad, SkipsPairsTheEnvironmentRefuses) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL bytes, where a plain literal would be cut at the first
  // one. Entries with an empty name, or a NUL in the name or value, are passed over without an
  // error, and the valid line after them is still applied.
  std::string content =
      "=value\n"s + var("N") + "\0UL=1\n"s + var("V") + "=a\0b\n"s + var("OK") + "=1\n"s;
  std::string path = writeFile("vars.env", content);
  ASSERT_EQ(Load({path}), std::nullopt);
  EXPECT_EQ(env(var("OK")), "1");
  EXPECT_EQ(env(var("N")), std::nullopt);  // the name is not cut short at the NUL
  EXPECT_EQ(env(var("V")), std::nullopt);
}

TEST_F(DotenvLoad, ByteOrderMarkBecomesPartOfFirstKey) {
  std::string path = writeFile("vars.env", "\xEF\xBB\xBF" + var("BOM") + "=1\n");
  ASSERT_EQ(Load({path}), std::nullopt);
  EXPECT_EQ(env(var("BOM")), std::nullopt);
  // The variable exists under the name with the three mark bytes in front, so a lookup by the
  // plain name finds nothing.
  EXPECT_EQ(env("\xEF\xBB\xBF" + var("BOM")), "1");
}

TEST_F(DotenvLoad, LineLengthLimitCountsCrButNotLf) {
  struct Case {
    std::size_t bytesBeforeLf;  // the line's bytes, a trailing CR included
    const char* ending;         // what follows those bytes: LF, CR then LF, CR, or nothing
    bool fits;
  };
  // The limit lies between 65535 and 65536 bytes. The pairs show that a CR uses up one of those
  // bytes, that LF does not, and that a last line without LF follows the same rule.
  const std::vector<Case> cases = {
      {65535, "\n", true},   {65536, "\n", false},   {65535, "", true},   {65536, "", false},
      {65535, "\r\n", true}, {65536, "\r\n", false}, {65535, "\r", true}, {65536, "\r", false},
  };
  const std::string key = var("LONG") + "=";
  for (const Case& c : cases) {
    bool cr = c.ending[0] == '\r';
    SCOPED_TRACE(std::to_string(c.bytesBeforeLf) + (cr ? " with CR" : "") +
                 (std::strchr(c.ending, '\n') ? " and LF" : ", last line"));
    // Fills the line to the exact length. The key with its "=" takes 14 bytes, so a 65535-byte
    // line holds 65521 x characters, or 65520 when a CR takes the last byte.
    std::size_t valueBytes = c.bytesBeforeLf - key.size() - (cr ? 1 : 0);
    std::string path = writeFile(
        "long.env", var("FIRST") + "=1\n" + key + std::string(valueBytes, 'x') + c.ending);
    std::optional<std::string> error = Load({path});
    if (c.fits) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(env(var("FIRST")), "1");
      // A missing variable counts as length 0, so it shows up as a failed comparison. Only the
      // length is compared, which keeps a failure message short.
      EXPECT_EQ(env(var("LONG")).value_or("").size(), valueBytes);
    } else {
      EXPECT_EQ(error, "line too long");
      // FIRST stands on a valid line before the long one, so its absence shows that the whole file
      // was rejected.
      EXPECT_EQ(env(var("FIRST")), std::nullopt);
    }
    // Each case reuses the same two names, so a value left by a fitting case would break the
    // absence check of the next.
    unsetTestVariables();
  }

  // All lines are read before any is parsed: the over-long line wins over an earlier bad one.
  std::string path =
      writeFile("long.env", var("BAD") + "\n" + key + std::string(70000, 'x') + "\n");
  EXPECT_EQ(Load({path}), "line too long");
}

}  // namespace
}  // namespace sablenote::dotenv
