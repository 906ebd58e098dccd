#include "secret/key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/file.h"
#include "common/system_error.h"
#include "log/log.h"
#include "secret/cipher.h"
#include "secret/hex.h"
#include "secret/random.h"

namespace sablenote::secret {
namespace {

constexpr std::size_t kKeyBytes = 32;  // AES-256

enum class CreateOutcome {
  kCreated,       // the file was created and holds the new key
  kAlreadyThere,  // another process created the file first; the new key was not written
};

// Creates the key file holding `key`, never replacing one that exists and never letting a reader
// see it partly written: the key goes to a fresh temporary file beside it (mode 0600, O_EXCL),
// is synced, and is then hard-linked under the final name, which fails with EEXIST instead of
// replacing anything. The temporary name is removed in every case.
Result<CreateOutcome> createKeyFile(std::string_view key) {
  const std::string keyFile(kKeyFileName);
  const std::string pattern = keyFile + ".XXXXXX";
  std::string temporary = pattern;
  // mkostemp opens with O_CREAT | O_EXCL and mode 0600.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Error{systemErrorText("open", pattern, errno)};

  Status written = writeAll(fd, key, temporary);
  if (written && ::fsync(fd) != 0) written = Error{systemErrorText("sync", temporary, errno)};
  if (::close(fd) != 0 && written) written = Error{systemErrorText("close", temporary, errno)};

  Result<CreateOutcome> outcome = CreateOutcome::kCreated;
  if (!written) {
    outcome = written.error();
  } else if (::link(temporary.c_str(), keyFile.c_str()) != 0) {
    outcome = errno == EEXIST ? Result<CreateOutcome>(CreateOutcome::kAlreadyThere)
                              : Error{systemErrorText("link", keyFile, errno)};
  }
  ::unlink(temporary.c_str());
  return outcome;
}

}  // namespace

Result<std::string> keyString() {
  const std::string keyFile(kKeyFileName);
  Result<std::string> existing = readWholeFile(keyFile);
  if (existing) return existing;
  log::line(existing.error().text);

  std::array<std::uint8_t, kKeyBytes> bytes;
  if (Status drawn = secureRandom(bytes); !drawn) return drawn.error();
  std::string key =
      hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

  // A key that only this run knows would seal messages that no later start could open: when it
  // cannot be kept, start-up stops instead.
  const auto notKept = [&](const Error& why) {
    return Error{"cannot keep the new key in " + keyFile + ": " + why.text};
  };
  Result<CreateOutcome> created = createKeyFile(key);
  if (!created) return notKept(created.error());
  if (*created == CreateOutcome::kAlreadyThere) {
    // A concurrent start won the race: its key is the one every later start will read.
    Result<std::string> theirs = readWholeFile(keyFile);
    if (theirs) return theirs;
    // Something that cannot be read holds the name (a directory, for one).
    return notKept(Error{systemErrorText("link", keyFile, EEXIST)});
  }
  return key;
}

std::optional<Error> checkKeyText(std::string_view keyString) {
  const std::size_t keyBytes = hexDecode(keyString).size();
  if (isValidKeySize(keyBytes)) return std::nullopt;
  return Error{"invalid key in " + std::string(kKeyFileName) + ": decodes to " +
               std::to_string(keyBytes) + " bytes, expected 16, 24 or 32"};
}

std::optional<std::string_view> keyTextOfLine(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\r\v\f";
  const std::size_t first = line.find_first_not_of(kBlanks);
  if (first == std::string_view::npos || line[first] == '#') return std::nullopt;
  return line.substr(first, line.find_last_not_of(kBlanks) + 1 - first);
}

std::vector<std::string_view> linesOf(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    lines.push_back(content.substr(0, end));
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::vector<std::string>> parsePreviousKeys(std::string_view content) {
  const std::string file(kPreviousKeyFileName);
  std::vector<std::string> keys;
  std::size_t lineNumber = 0;
  for (std::string_view line : linesOf(content)) {
    ++lineNumber;
    const auto key = keyTextOfLine(line);
    if (!key) continue;
    const std::size_t keyBytes = hexDecode(*key).size();
    if (!isValidKeySize(keyBytes)) {
      return Error{"invalid key in " + file + " line " + std::to_string(lineNumber) +
                   ": decodes to " + std::to_string(keyBytes) + " bytes, expected 16, 24 or 32"};
    }
    if (keys.size() == kMaxPreviousKeys) {
      return Error{"too many keys in " + file + ": line " + std::to_string(lineNumber) +
                   " holds key " + std::to_string(keys.size() + 1) + ", at most " +
                   std::to_string(kMaxPreviousKeys)};
    }
    keys.emplace_back(*key);
  }
  return keys;
}

Result<std::vector<std::string>> readPreviousKeys() {
  const std::string file(kPreviousKeyFileName);
  if (::access(file.c_str(), F_OK) != 0 && errno == ENOENT) return std::vector<std::string>{};
  Result<std::string> content = readWholeFile(file);
  if (!content) return content.error();
  return parsePreviousKeys(*content);
}

Result<KeySnapshot> loadKeySet(std::string_view currentKeyText) {
  auto previous = readPreviousKeys();
  if (!previous) return previous.error();
  return KeySet::fromKeyTexts(currentKeyText, *previous);
}

Result<KeySnapshot> reloadKeySet() {
  Result<std::string> current = readWholeFile(std::string(kKeyFileName));
  if (!current) return current.error();
  if (auto bad = checkKeyText(*current)) return *bad;
  return loadKeySet(*current);
}

}  // namespace sablenote::secret
