#include "common/duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include "common/quote.h"

namespace sablenote {
namespace {

// 2^63: the magnitude of the most negative count, the largest sum that a "-" may still turn into
// a valid duration.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

constexpr Unit kUnits[] = {
    {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},                                            // Greek small letter mu
    {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view text) { return Error{"time: invalid duration " + quote(text)}; }

// floor(0.<digits> * unit), exact for any number of digits: a schoolbook multiplication of the
// decimal fraction by `unit` from its last digit to its first, whose final carry is the whole
// part of the product. The carry stays below `unit`, so nothing overflows.
std::uint64_t fractionOf(std::string_view digits, std::uint64_t unit) {
  std::uint64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    carry = (static_cast<std::uint64_t>(*it - '0') * unit + carry) / 10;
  }
  return carry;
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return std::chrono::nanoseconds{0};
  if (rest.empty()) return invalid(text);

  std::uint64_t sum = 0;
  while (!rest.empty()) {
    if (!isDigit(rest.front()) && rest.front() != '.') return invalid(text);

    // The whole part: digits, kept while they stay within 2^63.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < rest.size() && isDigit(rest[i]); ++i) {
      const auto digit = static_cast<std::uint64_t>(rest[i] - '0');
      if (whole > (kMaxMagnitude - digit) / 10) return invalid(text);
      whole = whole * 10 + digit;
    }
    const bool hasWhole = i > 0;

    // The fraction: "." and digits, any number of them.
    std::string_view fraction;
    if (i < rest.size() && rest[i] == '.') {
      const std::size_t start = ++i;
      while (i < rest.size() && isDigit(rest[i])) ++i;
      fraction = rest.substr(start, i - start);
    }
    if (!hasWhole && fraction.empty()) return invalid(text);  // ".s", "-.h"
    rest.remove_prefix(i);

    // The unit: everything up to the next number.
    std::size_t unitLength = 0;
    while (unitLength < rest.size() && !isDigit(rest[unitLength]) && rest[unitLength] != '.') {
      ++unitLength;
    }
    if (unitLength == 0) return Error{"time: missing unit in duration " + quote(text)};
    const std::string_view unitName = rest.substr(0, unitLength);
    rest.remove_prefix(unitLength);
    std::uint64_t unit = 0;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = u.nanoseconds;
    }
    if (unit == 0) {
      return Error{"time: unknown unit " + quote(unitName) + " in duration " + quote(text)};
    }

    if (whole > kMaxMagnitude / unit) return invalid(text);
    std::uint64_t group = whole * unit;
    const std::uint64_t part = fractionOf(fraction, unit);
    if (part > kMaxMagnitude - group) return invalid(text);
    group += part;
    if (group > kMaxMagnitude - sum) return invalid(text);
    sum += group;
  }

  if (negative) {
    // -2^63 is representable; two's complement negation of the magnitude gives it exactly.
    return std::chrono::nanoseconds{static_cast<std::int64_t>(~sum + 1)};
  }
  if (sum > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return invalid(text);
  }
  return std::chrono::nanoseconds{static_cast<std::int64_t>(sum)};
}

}  // namespace sablenote
