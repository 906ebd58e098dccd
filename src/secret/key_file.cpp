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

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{systemErrorText("write", name, errno)};
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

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

}  // namespace sablenote::secret
