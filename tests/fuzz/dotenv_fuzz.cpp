// Fuzz target for the environment file parser: any byte string must parse or fail cleanly.
//   clang++ -std=c++20 -fsanitize=fuzzer,address -I src tests/fuzz/dotenv_fuzz.cpp \
//     src/dotenv/dotenv.cpp src/common/file.cpp src/common/system_error.cpp -o dotenv_fuzz &&
//     ./dotenv_fuzz -max_total_time=20
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "dotenv/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  sablenote::dotenv::ParseResult result = sablenote::dotenv::Parse(in);
  // The map holds one entry per distinct key.
  std::set<std::string> keys;
  for (const auto& entry : result.envMap) {
    if (!keys.insert(entry.first).second) std::abort();
  }
  return 0;
}
