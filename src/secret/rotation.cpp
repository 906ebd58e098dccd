#include "secret/rotation.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "common/file.h"
#include "common/replace_file.h"
#include "common/system_error.h"
#include "secret/hex.h"
#include "secret/key_file.h"
#include "secret/random.h"

namespace sablenote::secret {
namespace {

constexpr std::size_t kNewKeyBytes = 32;  // AES-256

// Puts `name` back as it was before a rotation: `content`, or no file at all.
Status restoreFile(const LockedDirectory& dir, const std::string& name,
                   const std::optional<std::string>& content, const std::optional<Owner>& owner) {
  if (content) return replaceFile(dir, name, *content, owner);
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
    return Error{systemErrorText("remove", name, errno)};
  }
  return dir.sync();
}

// The key of a file given on the command line, as a key text in lower-case hex.
Result<std::string> givenKey(const std::string& keyFile) {
  Result<std::string> content = readWholeFile(keyFile);
  if (!content) return content.error();
  std::vector<std::string_view> keys;
  for (std::string_view line : linesOf(*content)) {
    if (auto key = keyTextOfLine(line)) keys.push_back(*key);
  }
  if (keys.size() != 1) {
    return Error{"expected one key in " + keyFile + ", found " + std::to_string(keys.size())};
  }
  const std::string bytes = hexDecode(keys.front());
  if (!isValidKeySize(bytes.size())) {
    return Error{"invalid key in " + keyFile + ": decodes to " + std::to_string(bytes.size()) +
                 " bytes, expected 16, 24 or 32"};
  }
  return hexEncode(bytes);
}

// The previous-keys file's lines with `added` (a key text) as the first key line, the lines of
// `removed` (decoded key bytes) left out, and key lines beyond kMaxPreviousKeys dropped; counts
// the keys kept and dropped.
struct EditedPrevious {
  std::string content;
  std::size_t keys = 0;
  std::size_t dropped = 0;
};
EditedPrevious editPrevious(std::string_view content, const std::string& added,
                            const std::string& removed) {
  std::vector<std::string_view> lines = linesOf(content);
  if (!added.empty()) {
    auto firstKey = std::find_if(lines.begin(), lines.end(),
                                 [](std::string_view line) { return keyTextOfLine(line); });
    lines.insert(firstKey, added);
  }
  EditedPrevious edited;
  for (std::string_view line : lines) {
    if (const auto key = keyTextOfLine(line)) {
      if (!removed.empty() && hexDecode(*key) == removed) continue;
      if (edited.keys == kMaxPreviousKeys) {
        ++edited.dropped;
        continue;
      }
      ++edited.keys;
    }
    edited.content.append(line).push_back('\n');
  }
  return edited;
}

std::string keysWord(std::size_t n) { return std::to_string(n) + (n == 1 ? " key" : " keys"); }

// rotateKeys(), but for the note on its errors; sets `leftChanged` when a failure could not be
// undone.
Result<std::string> rotate(Rotation rotation, const std::string& keyFile, bool& leftChanged) {
  const std::string currentFile(kKeyFileName);
  const std::string previousFile(kPreviousKeyFileName);
  LockedDirectory dir;
  if (Status locked = dir.lock(); !locked) return locked.error();

  Result<std::string> current = readWholeFile(currentFile);
  if (!current) return current.error();
  if (auto bad = checkKeyText(*current)) return *bad;
  const std::string currentBytes = hexDecode(*current);
  Result<std::optional<std::string>> previous = readIfPresent(previousFile);
  if (!previous) return previous.error();
  const std::string previousText = previous->value_or("");
  Result<std::vector<std::string>> previousKeys = parsePreviousKeys(previousText);
  if (!previousKeys) return previousKeys.error();
  const auto isPrevious = [&](const std::string& bytes) {
    return std::any_of(previousKeys->begin(), previousKeys->end(),
                       [&](const std::string& key) { return hexDecode(key) == bytes; });
  };

  std::string newCurrent;  // empty: the current key stays
  std::string added;       // the key text that goes first into the previous keys
  std::string removed;     // the key that leaves them, decoded
  if (rotation == Rotation::kNewKey) {
    std::array<std::uint8_t, kNewKeyBytes> bytes;
    if (Status drawn = secureRandom(bytes); !drawn) return drawn.error();
    newCurrent =
        hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    added = hexEncode(currentBytes);
  } else {
    Result<std::string> given = givenKey(keyFile);
    if (!given) return given.error();
    const std::string givenBytes = hexDecode(*given);
    if (givenBytes == currentBytes) {
      return "rotate-key: the key in " + keyFile + " is already the current key in " + currentFile +
             "; nothing changed";
    }
    if (rotation == Rotation::kAddPrevious) {
      if (isPrevious(givenBytes)) {
        return "rotate-key: the key in " + keyFile + " is already in " + previousFile +
               "; nothing changed";
      }
      added = *given;
    } else {
      newCurrent = *given;
      added = hexEncode(currentBytes);
      removed = givenBytes;
    }
  }

  // The previous keys first: until the current key is replaced, the directory holds it twice,
  // which opens everything it opened before.
  const EditedPrevious edited = editPrevious(previousText, added, removed);
  const std::optional<Owner> previousOwner =
      previous->has_value() ? ownerOf(previousFile) : ownerOf(currentFile);
  if (Status written = replaceFile(dir, previousFile, edited.content, previousOwner); !written) {
    return written.error();
  }
  if (!newCurrent.empty()) {
    if (Status written = replaceFile(dir, currentFile, newCurrent, ownerOf(currentFile));
        !written) {
      Error failed = written.error();
      if (Status undone = restoreFile(dir, previousFile, *previous, previousOwner); !undone) {
        leftChanged = true;
        failed.text += "; and " + previousFile + " could not be put back: " + undone.error().text;
      }
      return failed;
    }
  }

  std::string line = "rotate-key: ";
  if (rotation == Rotation::kNewKey) {
    line += currentFile + " holds a new key; the one it replaced is";
  } else if (rotation == Rotation::kPromote) {
    line +=
        "the key in " + keyFile + " is now current in " + currentFile + "; the one it replaced is";
  } else {
    line += "the key in " + keyFile + " is";
  }
  line += " the first of " + keysWord(edited.keys) + " in " + previousFile;
  if (edited.dropped > 0) line += " (" + keysWord(edited.dropped) + " dropped: the oldest)";
  line += "; reload the service (SIGHUP) or restart it to use them";
  return line;
}

}  // namespace

Result<std::string> rotateKeys(Rotation rotation, const std::string& keyFile) {
  bool leftChanged = false;
  Result<std::string> done = rotate(rotation, keyFile, leftChanged);
  if (done || leftChanged) return done;
  return Error{done.error().text + " (nothing changed)"};
}

}  // namespace sablenote::secret
