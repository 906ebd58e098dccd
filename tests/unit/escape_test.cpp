/*
 * Runs appendEscaped and needsNoEscape over one table, under both Keep modes. A row whose expected
 * text equals its input also states that needsNoEscape must be true for that mode; the others
 * demand false.
 */
#include "common/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace sablenote {
namespace {

TEST(Escape, OnlyBytesThatCouldBreakALineAreEscaped) {
  struct Case {
    std::string text;
    std::string ascii;  // Keep::kAscii
    std::string utf8;   // Keep::kUtf8
  };
  // Malformed UTF-8, C1 controls and the separators U+2028 and U+2029 are escaped byte by byte
  // even under kUtf8.
  const Case cases[] = {
      {"plain \"text\" \\ ~", "plain \"text\" \\ ~", "plain \"text\" \\ ~"},
      {"a\nb\rc\td\x7f", "a\\x0ab\\x0dc\\x09d\\x7f", "a\\x0ab\\x0dc\\x09d\\x7f"},
      {std::string("nul\0!", 5), "nul\\x00!", "nul\\x00!"},
      {"café 日本 🙂", "caf\\xc3\\xa9 \\xe6\\x97\\xa5\\xe6\\x9c\\xac \\xf0\\x9f\\x99\\x82",
       "café 日本 🙂"},
      {"stray \x80 and cut \xc3", "stray \\x80 and cut \\xc3", "stray \\x80 and cut \\xc3"},
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf",
       "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80", "surrogate \\xed\\xa0\\x80"},
      {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80", "beyond \\xf4\\x90\\x80\\x80"},
      {"C1 \xc2\x85 NEL", "C1 \\xc2\\x85 NEL", "C1 \\xc2\\x85 NEL"},
      {"sep \xe2\x80\xa8\xe2\x80\xa9", "sep \\xe2\\x80\\xa8\\xe2\\x80\\xa9",
       "sep \\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
  };
  for (const Case& c : cases) {
    for (const auto& [keep, expected] : {std::pair{Keep::kAscii, c.ascii}, {Keep::kUtf8, c.utf8}}) {
      // Starting from a non-empty string shows that the function appends and does not overwrite
      // what is already there.
      std::string out = "> ";
      appendEscaped(out, c.text, keep);
      EXPECT_EQ(out, "> " + expected) << c.text;
      EXPECT_EQ(needsNoEscape(c.text, keep), expected == c.text) << c.text;
    }
  }
}

}  // namespace
}  // namespace sablenote
