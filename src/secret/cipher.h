// The message cipher: AES-GCM sealing and opening of message texts under the key text.
//
// Sealed text = lower-case hex of  nonce (12) | ciphertext (n) | tag (16)  =  2n + 56 characters.
// This layout is the stored data format: every version must open what earlier ones sealed.
// The key is the hex decoding of the key text (see hex.h); 16, 24 or 32 bytes select AES-128,
// -192 or -256. No additional authenticated data. Both functions keep no state between calls and
// are safe to call from any number of threads at once. Failures are logged here, once, and never
// with the key or the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace sablenote::secret {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// The length of the sealed text of a text of `textBytes` bytes.
constexpr std::size_t sealedSize(std::size_t textBytes) {
  return 2 * (kNonceSize + textBytes + kTagSize);
}

// True for the key lengths, in bytes, that AES accepts: 16, 24 and 32.
constexpr bool isValidKeySize(std::size_t bytes) {
  return bytes == 16 || bytes == 24 || bytes == 32;
}

// Seals `stringToEncrypt` under a fresh random nonce and returns the sealed text.
// Fails (after logging one line with the error's text) when the key text does not decode to a
// valid key size ("cipher: invalid key size 5") or when the random source fails; nothing is then
// sealed.
Result<std::string> encrypt(std::string_view stringToEncrypt, std::string_view keyString);

// The same, under `nonce`, for a caller that draws the nonce together with other random bytes.
// REQUIRES: `nonce` was just drawn from secureRandom() and serves no other sealing, ever: a nonce
// used twice under one key gives the key's authentication away.
Result<std::string> encrypt(std::string_view stringToEncrypt, std::string_view keyString,
                            std::span<const std::uint8_t, kNonceSize> nonce);

// Opens a sealed text (either case) and returns the text. Returns the empty text when opening
// fails: a different key, any change to the sealed text, or fewer than nonce + tag bytes. Each
// such failure logs exactly one line "cipher: message authentication failed"; a key text of an
// invalid size logs the key-size line instead.
std::string decrypt(std::string_view encryptedString, std::string_view keyString);

// Sealing and opening with keys already decoded from their key texts (see key_set.h), for the
// service's key set. REQUIRES: every key is 16, 24 or 32 bytes long.
Result<std::string> encryptWithKey(std::string_view stringToEncrypt, std::string_view key,
                                   std::span<const std::uint8_t, kNonceSize> nonce);

// Opens a sealed text with the first of `keys`, tried in order, that authenticates it: the text
// and that key's index. With the first key this costs what decrypt() costs; each later key adds
// one hex decoding and one opening. None: no key opens it, and exactly one line
// "cipher: message authentication failed" is logged, however many keys were tried.
struct OpenedText {
  std::string text;
  std::size_t keyIndex = 0;
};
std::optional<OpenedText> decryptWithAny(std::string_view encryptedString,
                                         std::span<const std::string> keys);

// Opens a sealed text with one decoded key, for a caller to whom a rejection is an expected
// answer (a wrong passphrase): none, and nothing logged, when the key does not open it. Only a
// cipher that cannot be set up is logged.
// REQUIRES: `key` is 16, 24 or 32 bytes long.
std::optional<std::string> openQuietly(std::string_view encryptedString, std::string_view key);

}  // namespace sablenote::secret
