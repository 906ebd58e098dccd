// Replacing a small file whole, so that a reader sees the old content or the new one, never a
// mix, and a crash leaves one of the two.
//
// The new content goes to a temporary file beside the old one (owner-only, mode 0600), which is
// synced and renamed over it; then the directory is synced. Writers in one directory take turns
// through an exclusive lock on the directory (LockedDirectory), which they hold from before they
// read the old content until the new one is in place. Failures are values naming the call and the
// file ("rename tokens.Ab12Cd: permission denied"); the old file is then untouched.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace sablenote {

// A directory, open for syncing, and lockable against other writers of its files. The lock goes
// with the object.
class LockedDirectory {
 public:
  explicit LockedDirectory(const std::string& path = ".");
  ~LockedDirectory();
  LockedDirectory(const LockedDirectory&) = delete;
  LockedDirectory& operator=(const LockedDirectory&) = delete;

  // Waits for the exclusive lock; fails when the directory could not be opened or locked.
  Status lock();
  Status sync() const;

 private:
  std::string path_;
  int fd_;
};

// Who owns a file.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The owner of the file or directory `name`; none when it cannot be read (it does not exist).
std::optional<Owner> ownerOf(const std::string& name);

// The content of `name`, or none when it does not exist; any other failure is an error.
Result<std::optional<std::string>> readIfPresent(const std::string& name);

// Replaces (or creates) `name`, a file in `dir`, with `content`: a temporary file beside it, mode
// 0600, given to `owner` when that is not who runs this (root writing a file of a service's
// user), written, synced and renamed over `name`; then `dir` is synced. On failure `name` is
// untouched and the temporary file gone.
Status replaceFile(const LockedDirectory& dir, const std::string& name, std::string_view content,
                   const std::optional<Owner>& owner);

}  // namespace sablenote
