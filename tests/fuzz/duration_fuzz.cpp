// libFuzzer target for duration texts. Besides memory safety it checks the parser's own
// consistency: a valid unsigned text with "-" in front gives the opposite value, and every
// error text is one of the parser's.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//     -fno-sanitize-recover=all -I src \
//     tests/fuzz/duration_fuzz.cpp src/common/duration.cpp src/common/quote.cpp \
//     src/common/escape.cpp -o duration_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "common/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = sablenote::parseDuration(text);
  if (!parsed.ok()) {
    if (parsed.error().text.rfind("time: ", 0) != 0) std::abort();
    return 0;
  }
  if (text.empty() || text.front() == '-' || text.front() == '+') return 0;
  const auto negated = sablenote::parseDuration("-" + std::string(text));
  if (!negated.ok() || negated->count() != -parsed->count()) std::abort();
  return 0;
}
