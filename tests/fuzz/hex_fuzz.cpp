// libFuzzer target for hexadecimal decoding. Besides memory safety it checks the decoding rule:
// the result is the longest run of digit pairs from the start, so encoding it again gives that
// prefix of the input in lower case.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//     -fno-sanitize-recover=all -I src \
//     tests/fuzz/hex_fuzz.cpp src/secret/hex.cpp -o hex_fuzz
//   ./hex_fuzz -max_total_time=20
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "secret/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string bytes = sablenote::secret::hexDecode(text);
  const std::size_t used = 2 * bytes.size();
  if (used > text.size()) std::abort();

  const std::string again = sablenote::secret::hexEncode(bytes);
  for (std::size_t i = 0; i < used; ++i) {
    if (again[i] != std::tolower(static_cast<unsigned char>(text[i]))) std::abort();
  }
  // Decoding stopped at a lone last character or at a pair that is not two digits.
  if (used + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[used])) &&
      std::isxdigit(static_cast<unsigned char>(text[used + 1]))) {
    std::abort();
  }
  return 0;
}
