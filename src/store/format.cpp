/*
 * Turns a list of arguments into request bytes through hiredis, copying its C buffer into a
 * string.
 */
#include "store/format.h"

#include <hiredis/hiredis.h>

#include <cstddef>
#include <memory>

namespace sablenote::store {

namespace {

// The buffer is hiredis's own allocation, so `delete` must not free it.
struct CommandFree {
  void operator()(char* command) const { redisFreeCommand(command); }
};

}  // namespace

Result<std::string> formatCommand(const std::vector<std::string>& args) {
  if (args.empty()) return Error{"redis: empty command"};
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* raw = nullptr;
  int length =
      redisFormatCommandArgv(&raw, static_cast<int>(args.size()), argv.data(), lengths.data());
  // Owned before the check, so every return frees it.
  std::unique_ptr<char, CommandFree> formatted(raw);
  if (length < 0 || !formatted) return Error{"redis: cannot format the command"};
  // The explicit length keeps zero bytes inside arguments; {"get", "a"} gives 20 bytes.
  return std::string(formatted.get(), static_cast<std::size_t>(length));
}

}  // namespace sablenote::store
