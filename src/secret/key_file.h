// The key files: the key text kept in ".encrypt-key" in the working directory, so that every start
// of the service seals and opens with the same key, and the optional ".encrypt-key.previous",
// which holds earlier keys that still open the messages they sealed (see key_set.h).
//
// keyString() is called once, on the start-up path. A file that can be read is used as it is, byte
// for byte. Otherwise a new 256-bit key is made and the file created exclusively and atomically (a
// concurrent start in the same directory ends up with the same key). The key is never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "secret/key_set.h"

namespace sablenote::secret {

inline constexpr std::string_view kKeyFileName = ".encrypt-key";
// One key text per line, newest first; blank lines and lines starting with "#" are ignored.
inline constexpr std::string_view kPreviousKeyFileName = ".encrypt-key.previous";
inline constexpr std::size_t kMaxPreviousKeys = 8;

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

// The key text of one line of the previous-keys file (without its line end): the line without
// the blanks around it; none for a blank line or a comment ("#" first).
std::optional<std::string_view> keyTextOfLine(std::string_view line);

// The lines of a text file, without their line ends; a final line end closes the last line.
std::vector<std::string_view> linesOf(std::string_view content);

// The key texts of the previous-keys file's `content`, in file order. Fails on a line whose key
// does not decode to 16, 24 or 32 bytes, or on a ninth key, naming the line, never the key:
// "invalid key in .encrypt-key.previous line 2: decodes to 5 bytes, expected 16, 24 or 32",
// "too many keys in .encrypt-key.previous: line 12 holds key 9, at most 8".
Result<std::vector<std::string>> parsePreviousKeys(std::string_view content);

// Reads and parses kPreviousKeyFileName; a missing file gives no keys. Any other read failure
// is an error ("open .encrypt-key.previous: permission denied"): keys must not go missing
// silently.
Result<std::vector<std::string>> readPreviousKeys();

// The key set of `currentKeyText` (already checked) and of the previous-keys file.
Result<KeySnapshot> loadKeySet(std::string_view currentKeyText);

// The key set read anew from both files, for a reload: unlike keyString(), a missing or
// unreadable ".encrypt-key" is an error and no key is made.
Result<KeySnapshot> reloadKeySet();

}  // namespace sablenote::secret
