// ReplyReader: the incremental parser of RESP replies over the bytes read from one connection.
//
// Bytes go in as they arrive, in chunks of any size; complete replies come out in order. Built on
// hiredis's reader, whose limits it keeps (arrays nest at most 7 deep). After a protocol error the
// reader is spent: the connection it served must be closed. One reader per connection; not
// thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

struct redisReader;

namespace sablenote::store {

// One RESP reply. `text` holds a bulk string, a status or an error; `elements` an array's items.
struct Reply {
  enum class Kind { kNil, kString, kInteger, kStatus, kError, kArray };
  Kind kind = Kind::kNil;
  std::string text;
  long long integer = 0;
  std::vector<Reply> elements;
};

class ReplyReader {
 public:
  ReplyReader();

  // False when the reader could not be made (out of memory); no other call is allowed then.
  bool valid() const { return reader_ != nullptr; }

  // Appends `size` bytes at `data` to what is still to be parsed.
  Status feed(const char* data, std::size_t size);

  // The next complete reply, or nothing until more bytes are fed. Fails on bytes that are not
  // RESP ("redis: bad reply: ..."); every later call fails the same way.
  Result<std::optional<Reply>> next();

 private:
  struct ReaderFree {
    void operator()(redisReader* reader) const;
  };

  Error failure() const;
  // Gives back the room that a large reply made, once nothing is left to parse: a connection kept
  // idle must not hold the largest value it ever read.
  void shrinkWhenIdle();

  std::unique_ptr<redisReader, ReaderFree> reader_;
  std::size_t fedSinceShrink_ = 0;
};

}  // namespace sablenote::store
