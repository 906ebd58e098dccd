/*
 * Derives keys from passphrases and seals or opens texts with them. For a new message,
 * newProtection supplies the salt and cost, deriveKey turns them and the passphrase into a key,
 * sealInner uses that key, and formatMarker writes the salt and cost as text. For opening,
 * parseMarker restores them, so that deriveKey gives the same key for openInner. deriveKey
 * consumes its passphrase, so a caller cannot derive twice from one string.
 */
#include "secret/passphrase.h"

#include <sodium.h>

#include <charconv>

#include "secret/cipher.h"
#include "secret/hex.h"
#include "secret/random.h"

namespace sablenote::secret {

namespace {

constexpr std::string_view kMarkerPrefix = "argon2id$m=";

// libsodium starts once per process; sodium_init() is safe to call again and from any thread.
bool sodiumReady() {
  // The static is initialised once, even with concurrent callers, so a failed start stays failed
  // for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "3x" stops before its end and is refused, as is a number too
  // large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

Result<Protection> newProtection() {
  Protection protection;
  if (Status drawn = secureRandom(protection.salt); !drawn) return drawn.error();
  return protection;
}

std::string formatMarker(const Protection& protection) {
  std::string salt(reinterpret_cast<const char*>(protection.salt.data()), protection.salt.size());
  // Memory is written in KiB: the default 64 MiB and 3 passes give "argon2id$m=65536,t=3$" and 32
  // salt digits.
  return std::string(kMarkerPrefix) + std::to_string(protection.cost.memoryBytes / 1024) +
         ",t=" + std::to_string(protection.cost.passes) + "$" + hexEncode(salt);
}

std::optional<Protection> parseMarker(std::string_view marker) {
  if (!marker.starts_with(kMarkerPrefix)) return std::nullopt;
  marker.remove_prefix(kMarkerPrefix.size());
  const auto comma = marker.find(",t=");
  const auto dollar = marker.find('$');
  if (comma == std::string_view::npos || dollar == std::string_view::npos || dollar < comma) {
    return std::nullopt;
  }
  const auto kib = parseNumber(marker.substr(0, comma));
  const auto passes = parseNumber(marker.substr(comma + 3, dollar - comma - 3));
  const std::string_view saltHex = marker.substr(dollar + 1);
  // These bounds come before the cost is used: KiB is at most 262144 here, so multiplying it by
  // 1024 below cannot overflow.
  if (!kib || !passes || *kib == 0 || *kib > kMaxCost.memoryBytes / 1024 || *passes == 0 ||
      *passes > kMaxCost.passes || saltHex.size() != 2 * kSaltSize) {
    return std::nullopt;
  }
  const std::string salt = hexDecode(saltHex);
  // The text had exactly 32 characters, so a shorter result means that one of them was not a hex
  // digit.
  if (salt.size() != kSaltSize) return std::nullopt;
  Protection protection{.salt = {}, .cost = {.passes = *passes, .memoryBytes = *kib * 1024}};
  std::copy(salt.begin(), salt.end(), protection.salt.begin());
  return protection;
}

DerivedKey::~DerivedKey() { sodium_memzero(key_.data(), key_.size()); }

DerivedKey::DerivedKey(DerivedKey&& other) noexcept : key_(other.key_) {
  // Moving an array copies it, so the source must be wiped or the key would stay in two places.
  sodium_memzero(other.key_.data(), other.key_.size());
}

DerivedKey& DerivedKey::operator=(DerivedKey&& other) noexcept {
  // Without this test, a self-move would wipe the only copy of the key.
  if (this != &other) {
    key_ = other.key_;
    sodium_memzero(other.key_.data(), other.key_.size());
  }
  return *this;
}

Result<DerivedKey> deriveKey(std::string& passphrase, const Protection& protection) {
  if (!sodiumReady()) {
    wipe(passphrase);
    return Error{"passphrase: libsodium could not start"};
  }
  DerivedKey key;
  const int failed =
      crypto_pwhash(key.key_.data(), key.key_.size(), passphrase.data(), passphrase.size(),
                    protection.salt.data(), protection.cost.passes, protection.cost.memoryBytes,
                    crypto_pwhash_ALG_ARGON2ID13);
  // The wipe comes before the result is checked, so the passphrase is gone on failure too.
  wipe(passphrase);
  if (failed != 0) return Error{"passphrase: the key derivation failed (out of memory?)"};
  return key;
}

Result<std::string> sealInner(std::string_view text, const DerivedKey& key) {
  std::array<std::uint8_t, kNonceSize> nonce;
  // A new nonce is drawn for each call, so sealing again under the same key does not deliberately
  // reuse one.
  if (Status drawn = secureRandom(nonce); !drawn) return drawn.error();
  return encryptWithKey(text, key.bytes(), nonce);
}

std::optional<std::string> openInner(std::string_view sealed, const DerivedKey& key) {
  return openQuietly(sealed, key.bytes());
}

}  // namespace sablenote::secret
