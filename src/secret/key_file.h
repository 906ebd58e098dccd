// The key file: the key text kept in ".encrypt-key" in the working directory, so that every start
// of the service seals and opens with the same key.
//
// Called once, on the start-up path. A file that can be read is used as it is, byte for byte.
// Otherwise a new 256-bit key is made and the file created exclusively and atomically (a
// concurrent start in the same directory ends up with the same key). The key is never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace sablenote::secret {

inline constexpr std::string_view kKeyFileName = ".encrypt-key";

// Returns the key text. Reads kKeyFileName; when that fails, logs the read error ("open
// .encrypt-key: no such file or directory"), makes a new key of 64 lower-case hex digits and
// creates the file with it (mode 0600, no line end). If another process created the file in the
// meantime, its key is read and returned instead.
// Fails, and the caller must then stop, when the random source fails or when the new key cannot
// be kept (the file cannot be written, or something unreadable holds its name): a key that
// lived in memory only would seal messages that no later start could open. The error then reads
// "cannot keep the new key in .encrypt-key: open .encrypt-key.XXXXXX: permission denied".
Result<std::string> keyString();

// Checks that `keyString` gives a usable cipher key (16, 24 or 32 bytes once decoded); start-up
// calls it on the result of keyString() and stops on an error, which names the file and the
// decoded length, never the key:
// "invalid key in .encrypt-key: decodes to 5 bytes, expected 16, 24 or 32".
std::optional<Error> checkKeyText(std::string_view keyString);

}  // namespace sablenote::secret
