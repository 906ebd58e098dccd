/*
 * Reads files chunk by chunk and writes buffers out in full with raw system calls. readFileChunks
 * fills one stack buffer again and again, so a sink must copy whatever it keeps. readWholeFile
 * runs the same loop with a sink that appends to a string.
 */
#include "common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/system_error.h"

namespace sablenote {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  // A copy would close the same number twice, perhaps after another open had reused it.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Status readFileChunks(const std::string& name, const ChunkSink& sink) {
  FileDescriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Error{systemErrorText("open", name, errno)};
  std::array<char, kFileChunkBytes> buffer;
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // The text is built before `file` is destroyed, so its close() cannot change errno first.
    if (n < 0) return Error{systemErrorText("read", name, errno)};
    if (n == 0) return Ok{};
    if (Status taken = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !taken) {
      return taken;
    }
  }
}

Result<std::string> readWholeFile(const std::string& name) {
  std::string content;
  Status read = readFileChunks(name, [&](std::string_view chunk) -> Status {
    content.append(chunk);
    return Ok{};
  });
  if (!read) return read.error();
  return content;
}

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{systemErrorText("write", name, errno)};
    }
    // If 4 of 10 bytes were taken, the next pass writes the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

}  // namespace sablenote
