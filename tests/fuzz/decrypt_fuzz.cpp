// libFuzzer target for opening sealed texts under a fixed key. Besides memory safety it checks
// that a failed opening gives the empty text, and that the input itself, sealed and opened
// again, comes back unchanged. Every failed opening writes a log line: run with
// -close_fd_mask=2 to keep the output readable.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//     -fno-sanitize-recover=all -I src $(pkg-config --cflags spdlog) \
//     tests/fuzz/decrypt_fuzz.cpp src/secret/cipher.cpp src/secret/hex.cpp \
//     src/secret/random.cpp src/common/system_error.cpp src/log/log.cpp \
//     $(pkg-config --libs spdlog) -lcrypto -o decrypt_fuzz
//   ./decrypt_fuzz -max_total_time=20 -close_fd_mask=2
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "secret/cipher.h"

namespace {
constexpr std::string_view kKey =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string opened = sablenote::secret::decrypt(input, kKey);
  // An opened text is nonce + tag = 28 bytes shorter than what its hex decodes to.
  using sablenote::secret::kNonceSize, sablenote::secret::kTagSize;
  if (!opened.empty() && 2 * (opened.size() + kNonceSize + kTagSize) > input.size()) std::abort();

  const auto sealed = sablenote::secret::encrypt(input, kKey);
  if (!sealed.ok() || sealed->size() != 2 * size + 56) std::abort();
  if (sablenote::secret::decrypt(*sealed, kKey) != input) std::abort();
  return 0;
}
