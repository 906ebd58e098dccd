// The cost of opening a message with the key set, next to the single-key decrypt() of before:
// with the current key, and with each previous key up to the eighth. Alternating rounds, so that
// a noisy machine weighs on every row alike; prints the median of the rounds in µs per opening.
//   decrypt (one key text, the reference):  1.23 µs
//   key set, current key:                   1.20 µs
//   key set, previous key 1:                2.41 µs ...
// Usage: key_set_bench [--bytes 1000] [--rounds 15] [--openings 20000]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "secret/cipher.h"
#include "secret/hex.h"
#include "secret/key_set.h"
#include "secret/random.h"

using namespace sablenote::secret;

namespace {

std::string randomKeyText() {
  std::array<std::uint8_t, 32> bytes;
  if (!secureRandom(bytes).ok()) std::abort();
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string sealUnder(const std::string& keyText, const std::string& text) {
  std::array<std::uint8_t, kNonceSize> nonce;
  if (!secureRandom(nonce).ok()) std::abort();
  auto sealed = KeySet::single(keyText)->seal(text, nonce);
  if (!sealed) std::abort();
  return *sealed;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = 1000, rounds = 15, openings = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::size_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--bytes")) bytes = value;
    if (!std::strcmp(argv[i], "--rounds")) rounds = value;
    if (!std::strcmp(argv[i], "--openings")) openings = value;
  }
  const std::string text(bytes, 'x');
  const std::string current = randomKeyText();
  std::vector<std::string> previous;
  for (int i = 0; i < 8; ++i) previous.push_back(randomKeyText());
  auto keys = KeySet::fromKeyTexts(current, previous);
  if (!keys) std::abort();

  struct Row {
    std::string name;
    std::function<bool()> open;
    std::vector<double> micros;
  };
  std::vector<Row> rows;
  const std::string underCurrent = sealUnder(current, text);
  rows.push_back({"decrypt (one key text, the reference)",
                  [&] { return decrypt(underCurrent, current).size() == bytes; },
                  {}});
  rows.push_back({"key set, current key",
                  [&, k = *keys] { return k->open(underCurrent).key == OpenedWith::kCurrent; },
                  {}});
  for (std::size_t i = 0; i < previous.size(); ++i) {
    rows.push_back({"key set, previous key " + std::to_string(i + 1),
                    [&, k = *keys, sealed = sealUnder(previous[i], text)] {
                      return k->open(sealed).key == OpenedWith::kPrevious;
                    },
                    {}});
  }
  for (std::size_t r = 0; r < rounds; ++r) {
    for (Row& row : rows) {
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t n = 0; n < openings; ++n) {
        if (!row.open()) std::abort();
      }
      const std::chrono::duration<double, std::micro> took =
          std::chrono::steady_clock::now() - start;
      row.micros.push_back(took.count() / static_cast<double>(openings));
    }
  }
  std::printf("opening a %zu-byte message, median of %zu rounds of %zu openings\n", bytes, rounds,
              openings);
  for (Row& row : rows) {
    std::nth_element(row.micros.begin(), row.micros.begin() + row.micros.size() / 2,
                     row.micros.end());
    std::printf("  %-40s %7.2f µs\n", (row.name + ":").c_str(), row.micros[row.micros.size() / 2]);
  }
  return 0;
}
