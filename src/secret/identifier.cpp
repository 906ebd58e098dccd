/*
 * Turns 16 random bytes into a short text by fixing six of their bits and rewriting the 128-bit
 * number in base 57, and tests whether a text could have that form.
 */
#include "secret/identifier.h"

#include "secret/random.h"

namespace sablenote::secret {
namespace {

__extension__ using Uint128 = unsigned __int128;

constexpr std::size_t kBase = kIdentifierAlphabet.size();  // 57
constexpr std::size_t kMinLength = 13;
constexpr std::size_t kMaxLength = 22;  // 57^22 > 2^128

}  // namespace

std::string encodeIdentifier(std::array<std::uint8_t, kIdentifierBytes> bytes) {
  // Only the high half changes, so 0xFF becomes 0x4F; in byte 8 only the top two bits do, so 0xFF
  // becomes 0xBF.
  bytes[6] = std::uint8_t((bytes[6] & 0x0F) | 0x40);
  bytes[8] = std::uint8_t((bytes[8] & 0x3F) | 0x80);
  Uint128 value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;

  std::string text;
  text.reserve(kMaxLength);
  while (value != 0) {
    text.push_back(kIdentifierAlphabet[static_cast<std::size_t>(value % kBase)]);
    value /= kBase;
  }
  if (text.size() < kMinLength) text.append(kMinLength - text.size(), kIdentifierAlphabet[0]);
  return text;
}

bool isWellFormedIdentifier(std::string_view text) {
  return !text.empty() && text.size() <= kMaxLength &&
         text.find_first_not_of(kIdentifierAlphabet) == std::string_view::npos;
}

Result<std::string> newIdentifier() {
  std::array<std::uint8_t, kIdentifierBytes> bytes;
  // The array is uninitialised until the draw succeeds, so an error must return before it is read.
  if (Status drawn = secureRandom(bytes); !drawn) return drawn.error();
  return encodeIdentifier(bytes);
}

}  // namespace sablenote::secret
