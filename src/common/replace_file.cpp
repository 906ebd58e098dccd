/*
 * Swaps a file's content through a temporary file and a rename, using one directory descriptor
 * both to keep writers apart (flock) and to make the rename last (fsync). A writer calls lock,
 * then readIfPresent, then replaceFile, which does not check that the lock is held. Inside
 * replaceFile, `done` keeps the first failure, and the steps up to the rename are skipped after
 * it, except close.
 */
#include "common/replace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/file.h"
#include "common/system_error.h"

namespace sablenote {

LockedDirectory::LockedDirectory(const std::string& path)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

LockedDirectory::~LockedDirectory() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

Status LockedDirectory::lock() {
  // Reports the errno of the constructor's open, so call lock right after construction, before
  // anything else changes errno.
  if (fd_ < 0) return Error{systemErrorText("open", path_, errno)};
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return Error{systemErrorText("lock", path_, errno)};
  }
  return Ok{};
}

Status LockedDirectory::sync() const {
  if (::fsync(fd_) != 0) return Error{systemErrorText("sync", path_, errno)};
  return Ok{};
}

std::optional<Owner> ownerOf(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return std::nullopt;
  return Owner{st.st_uid, st.st_gid};
}

Result<std::optional<std::string>> readIfPresent(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>{};
  Result<std::string> content = readWholeFile(name);
  if (!content) return content.error();
  return std::optional<std::string>(std::move(*content));
}

Status replaceFile(const LockedDirectory& dir, const std::string& name, std::string_view content,
                   const std::optional<Owner>& owner) {
  std::string temporary = name + ".XXXXXX";
  // mkostemp fills in the X's in place, so `temporary` holds the real name from here on.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
  if (fd < 0) return Error{systemErrorText("open", name + ".XXXXXX", errno)};
  Status done = Ok{};
  if (::fchmod(fd, 0600) != 0) done = Error{systemErrorText("chmod", temporary, errno)};
  // Skipped when the ids already match, as giving a file away normally needs privileges.
  if (done && owner && (owner->uid != ::geteuid() || owner->gid != ::getegid()) &&
      ::fchown(fd, owner->uid, owner->gid) != 0) {
    done = Error{systemErrorText("chown", temporary, errno)};
  }
  if (done) done = writeAll(fd, content, temporary);
  if (done && ::fsync(fd) != 0) done = Error{systemErrorText("sync", temporary, errno)};
  // Closes after a failure too, so the descriptor is not leaked, but an earlier error is kept.
  if (::close(fd) != 0 && done) done = Error{systemErrorText("close", temporary, errno)};
  if (done && ::rename(temporary.c_str(), name.c_str()) != 0) {
    done = Error{systemErrorText("rename", temporary, errno)};
  }
  if (!done) {
    ::unlink(temporary.c_str());
    return done;
  }
  return dir.sync();
}

}  // namespace sablenote
