#include "common/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace sablenote {
namespace {

using std::chrono::nanoseconds;
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kHour = 3600 * kSecond;

struct Valid {
  std::string text;
  std::int64_t nanoseconds;
};

TEST(Duration, ValidTextsGiveTheirCount) {
  const Valid cases[] = {
      // The lifetimes the home page offers.
      {"1h", kHour},
      {"8h", 8 * kHour},
      {"24h", 24 * kHour},
      {"72h", 72 * kHour},
      {"168h", 168 * kHour},
      {"360h", 360 * kHour},
      // Zero in its spellings.
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"0.0h", 0},
      // Groups add up; fractions of every unit.
      {"90m", 5400 * kSecond},
      {"1.5h", 5400 * kSecond},
      {"1h30m", 5400 * kSecond},
      {"1h1m1s1ms1us1ns", kHour + 60 * kSecond + kSecond + 1'000'000 + 1'000 + 1},
      {"2h2h", 4 * kHour},
      {".5s", kSecond / 2},
      {"1.s", kSecond},  // digits then "." with no fraction digits: the whole number alone
      {"0001s", kSecond},
      // The sign applies to the sum.
      {"+5s", 5 * kSecond},
      {"-1h", -kHour},
      {"-1h30m", -5400 * kSecond},
      // The three spellings of microseconds.
      {"3us", 3'000},
      {"3\u00b5s", 3'000},
      {"3\u03bcs", 3'000},
      // Fraction digits beyond a nanosecond are dropped, not rounded.
      {"1.9ns", 1},
      {"0.0000000019s", 1},
      {"1.0000000009s", kSecond},
      {"-1.9ns", -1},
      // 1/3600000000000 h is 1 ns exactly; a fraction just below it is 0 ns, however long it is.
      {"0.0000000000002777777777777777777777777777777777778h", 1},
      {"0.0000000000002777777777777777777777777777777777777h", 0},
      {"0." + std::string(100'000, '9') + "s", kSecond - 1},
      // The extremes of a signed 64-bit count.
      {"2562047h47m16.854775807s", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-2562047h47m16.854775808s", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Valid& c : cases) {
    const auto parsed = parseDuration(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text.substr(0, 60) << ": " << parsed.error().text;
    EXPECT_EQ(parsed->count(), c.nanoseconds) << c.text.substr(0, 60);
  }
}

struct Invalid {
  std::string text;
  std::string error;
};

TEST(Duration, InvalidTextsGiveTheirErrorText) {
  const Invalid cases[] = {
      {"", R"(time: invalid duration "")"},
      {"+", R"(time: invalid duration "+")"},
      {"-", R"(time: invalid duration "-")"},
      {"h", R"(time: invalid duration "h")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.h", R"(time: invalid duration "-.h")"},
      {" 1h", R"(time: invalid duration " 1h")"},
      {"--1h", R"(time: invalid duration "--1h")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"1h ", R"(time: unknown unit "h " in duration "1h ")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"1h-30m", R"(time: unknown unit "h-" in duration "1h-30m")"},
      {"1h&amp;", R"(time: unknown unit "h&amp;" in duration "1h&amp;")"},
      // Quotes and backslashes are escaped; other bytes are shown as hex, so that an error
      // text stays one printable line.
      {"1\"\\", R"(time: unknown unit "\"\\" in duration "1\"\\")"},
      {"1h\n", R"(time: unknown unit "h\x0a" in duration "1h\x0a")"},
      {"5\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "5\xc2\xb5")"},
      {std::string("1s\0", 3), R"(time: unknown unit "s\x00" in duration "1s\x00")"},
      // Overflow on either side, in the whole part, in a unit, in a fraction and in the sum.
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-2562047h47m16.854775809s", R"(time: invalid duration "-2562047h47m16.854775809s")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"-9223372036854775808ns1ns", R"(time: invalid duration "-9223372036854775808ns1ns")"},
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const Invalid& c : cases) {
    const auto parsed = parseDuration(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text << " gave " << parsed->count();
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

}  // namespace
}  // namespace sablenote
