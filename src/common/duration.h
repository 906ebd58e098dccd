// Duration texts such as "72h", "1h30m", "1.5h", "-90s" or "250µs".
//
// An optional sign, then "0" alone or one or more groups of a decimal number and a unit ("ns",
// "us", "µs", "μs", "ms", "s", "m", "h"), with nothing between them. The groups add up and the
// sign applies to the sum. Pure and thread-safe; the input is never trusted.
#pragma once

#include <chrono>
#include <string_view>

#include "common/result.h"

namespace sablenote {

// The duration that `text` writes, exact to the nanosecond: fraction digits below a nanosecond
// are dropped, never rounded. The sum must fit a signed 64-bit count of nanoseconds (the most
// negative count included). On failure, one of:
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
// with the texts quoted as quote() does (common/quote.h).
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace sablenote
