// Passphrase protection: a key derived from a passphrase with Argon2id, and the inner seal made
// with it.
//
// A protected message is sealed twice: its text under the derived key (sealInner), and that sealed
// text under the server key, as every message is. The salt and the cost of the derivation are
// stored beside the message as its protection marker (formatMarker), never the passphrase nor
// the key. The inner sealed text has the cipher's layout: hex of nonce | ciphertext | tag.
// Passphrases and derived keys are wiped (sodium_memzero) as soon as they are no longer needed.
// Every function is safe from any number of threads at once; deriveKey is slow and memory-hard on
// purpose (kDefaultCost) and must never run on an I/O thread (see derivation_pool.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace sablenote::secret {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kDerivedKeySize = 32;  // AES-256
// The longest passphrase a form may carry, in bytes.
inline constexpr std::size_t kMaxPassphraseBytes = 1024;

// The Argon2id cost: passes over the memory, and the memory in bytes.
struct PassphraseCost {
  std::uint64_t passes = 3;
  std::size_t memoryBytes = std::size_t{64} * 1024 * 1024;
};
inline constexpr PassphraseCost kDefaultCost{};
// The highest cost a stored marker may ask for: a marker is read from the store, and its cost
// decides what a derivation holds.
inline constexpr PassphraseCost kMaxCost{.passes = 10,
                                         .memoryBytes = std::size_t{256} * 1024 * 1024};

// What a protected message keeps beside it: the salt and the cost of its derivation.
struct Protection {
  std::array<std::uint8_t, kSaltSize> salt{};
  PassphraseCost cost{};
};

// A fresh random salt with kDefaultCost; fails when the random source fails.
Result<Protection> newProtection();

// "argon2id$m=<KiB>,t=<passes>$<hex salt>", and back; none for any other text, or for a cost
// outside 1..kMaxCost.
std::string formatMarker(const Protection& protection);
std::optional<Protection> parseMarker(std::string_view marker);

// A derived key, wiped when destroyed. Move-only.
class DerivedKey {
 public:
  DerivedKey() = default;
  ~DerivedKey();
  DerivedKey(DerivedKey&& other) noexcept;
  DerivedKey& operator=(DerivedKey&& other) noexcept;
  DerivedKey(const DerivedKey&) = delete;
  DerivedKey& operator=(const DerivedKey&) = delete;

  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(key_.data()), key_.size()};
  }

 private:
  friend Result<DerivedKey> deriveKey(std::string& passphrase, const Protection& protection);
  std::array<std::uint8_t, kDerivedKeySize> key_{};
};

// Derives the key of `passphrase` under `protection` with Argon2id (libsodium's crypto_pwhash),
// then wipes `passphrase` (left empty). Fails, without logging, when libsodium cannot start or
// the memory cannot be had.
Result<DerivedKey> deriveKey(std::string& passphrase, const Protection& protection);

// Seals `text` under `key` with a fresh random nonce: the cipher's sealed text.
Result<std::string> sealInner(std::string_view text, const DerivedKey& key);

// Opens an inner sealed text with `key`; none when `key` does not open it (a wrong passphrase),
// which is not logged: it is an answer, not a fault.
std::optional<std::string> openInner(std::string_view sealed, const DerivedKey& key);

// Wipes `text` in place and leaves it empty.
void wipe(std::string& text);

}  // namespace sablenote::secret
