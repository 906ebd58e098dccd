// Message identifiers: a random version-4 UUID written in base 57 over an alphabet without the
// look-alike characters "0", "1", "I", "O" and "l".
//
// 22 characters for about 97.8 % of identifiers, 21 for about one in 46, rarely fewer (never
// under 13), never more. Nothing checks that an identifier is unused. Safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace sablenote::secret {

// Digit value d is written as kIdentifierAlphabet[d].
inline constexpr std::string_view kIdentifierAlphabet =
    "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// An identifier is made from this many random bytes (a 128-bit value).
inline constexpr std::size_t kIdentifierBytes = 16;

// Sets the version-4 bits (byte 6 high half = 4, byte 8 top bits = 10), reads the 16 bytes as
// one number, byte 0 most significant, and writes its base-57 digits least significant first,
// filled up with "2" (zero) to 13 characters.
std::string encodeIdentifier(std::array<std::uint8_t, kIdentifierBytes> bytes);

// A new identifier from 16 bytes of the secure random source; fails when the source fails.
Result<std::string> newIdentifier();

// False for a text that encodeIdentifier() can never give: empty, longer than 22 characters, or
// holding a character outside kIdentifierAlphabet. Such a text names no message, and is not sent
// to the store. True for every identifier made here (and for some texts never made).
bool isWellFormedIdentifier(std::string_view text);

}  // namespace sablenote::secret
