// Reading a file from start to end with plain system calls (open, read, close).
//
// The file is closed before the call returns, whatever the outcome. Failures are values whose
// texts name the call and the file: "open <name>: <reason>", "read <name>: <reason>" (reasons as
// common/system_error.h gives them). A read interrupted by a signal is retried.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace sablenote {

// Receives the bytes of a file in order, one chunk at a time (at most kFileChunkBytes each). An
// error it returns stops the reading and becomes the result of readFileChunks.
using ChunkSink = std::function<Status(std::string_view chunk)>;

inline constexpr std::size_t kFileChunkBytes = 16 * 1024;

// Hands every byte of the file `name` to `sink`. For a caller that must bound what it keeps
// (the sink can refuse as soon as a limit is passed, so an endless file does not fill memory).
Status readFileChunks(const std::string& name, const ChunkSink& sink);

// The whole content of the file `name`.
Result<std::string> readWholeFile(const std::string& name);

// Writes every byte of `data` to the open descriptor `fd`, retrying interrupted and short
// writes; the failure names the call and `name` ("write <name>: <reason>").
Status writeAll(int fd, std::string_view data, const std::string& name);

}  // namespace sablenote
