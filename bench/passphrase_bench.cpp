// The cost of one passphrase answer: the Argon2id derivation at the service's cost, then the
// inner opening, next to the outer opening with the server key that every message pays (the
// reference). Alternating rounds; prints the median of the rounds in µs per attempt, wall time on
// one thread, and the derivation's memory.
//   server key opening (reference):         1.2 µs
//   passphrase attempt (m=65536 KiB, t=3):  95000 µs
// Usage: passphrase_bench [--rounds 7] [--attempts 5]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "secret/key_set.h"
#include "secret/passphrase.h"
#include "secret/random.h"

using namespace sablenote::secret;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class Body>
double microsPer(int times, Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < times; ++i) body();
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / times;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int attempts = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--attempts") == 0) attempts = std::atoi(argv[i + 1]);
  }
  const std::string text(1000, 'x');
  auto protection = newProtection();
  if (!protection) std::abort();
  std::string passphrase = "correct horse battery staple";
  auto key = deriveKey(passphrase, *protection);
  if (!key) std::abort();
  auto inner = sealInner(text, *key);
  if (!inner) std::abort();
  const auto server = KeySet::single(std::string(64, 'a'));
  std::array<std::uint8_t, kNonceSize> nonce;
  if (!secureRandom(nonce).ok()) std::abort();
  auto outer = server->seal(*inner, nonce);
  if (!outer) std::abort();

  std::vector<double> reference, attempt;
  for (int r = 0; r < rounds; ++r) {
    reference.push_back(microsPer(attempts * 1000, [&] {
      if (server->open(*outer).text.empty()) std::abort();
    }));
    attempt.push_back(microsPer(attempts, [&] {
      std::string answer = "correct horse battery staple";
      auto derived = deriveKey(answer, *protection);
      if (!derived || !openInner(server->open(*outer).text, *derived)) std::abort();
    }));
  }
  std::printf("server key opening (reference):         %.2f µs\n", median(reference));
  std::printf("passphrase attempt (m=%zu KiB, t=%llu):  %.0f µs\n",
              protection->cost.memoryBytes / 1024,
              static_cast<unsigned long long>(protection->cost.passes), median(attempt));
  return 0;
}
