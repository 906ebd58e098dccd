// libFuzzer target for the RESP reply reader of the store client. The input is the byte stream a
// server would send. It is read twice: fed in one piece, then in chunks of 0 to 16 bytes whose
// sizes come from a generator seeded by the input, asking for every complete reply after each
// chunk. Besides memory safety it checks that both readings give the same replies and the same
// verdict, and that each bulk or status text is no longer than the stream.
//
// hiredis allocates an array's element table from the announced count before any element
// arrives ("*2147483647" asks for 16 GiB). Outside the sanitizer such a request is reserved lazily
// or refused, and the refusal reads as "redis: bad reply: Out of memory"; under AddressSanitizer
// it would touch gigabytes of shadow memory. The options below make large requests fail as they
// may in production, so the fuzzer covers that error path instead of running out of memory.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target reply_fuzz
//   build-fuzz/tests/fuzz/reply_fuzz -max_total_time=20 tests/fuzz/corpus/reply_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/reply_reader.h"

namespace {

using sablenote::store::Reply;
using sablenote::store::ReplyReader;

// More replies than this from one input stop the reading: a stream of tiny replies would
// otherwise only slow the fuzzer down.
constexpr std::size_t kMaxReplies = 4096;

struct Reading {
  std::vector<Reply> replies;
  std::optional<std::string> error;
};

bool same(const Reply& a, const Reply& b) {
  if (a.kind != b.kind || a.text != b.text || a.integer != b.integer) return false;
  if (a.elements.size() != b.elements.size()) return false;
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!same(a.elements[i], b.elements[i])) return false;
  }
  return true;
}

void check(const Reply& reply, std::size_t streamSize) {
  if (reply.text.size() > streamSize) std::abort();
  if (reply.kind != Reply::Kind::kArray && !reply.elements.empty()) std::abort();
  if (reply.kind == Reply::Kind::kNil && !reply.text.empty()) std::abort();
  for (const Reply& element : reply.elements) check(element, streamSize);
}

// Takes every complete reply; false once the reader has failed.
bool drain(ReplyReader& reader, Reading& reading) {
  while (reading.replies.size() < kMaxReplies) {
    auto next = reader.next();
    if (!next.ok()) {
      reading.error = next.error().text;
      return false;
    }
    if (!*next) return true;
    reading.replies.push_back(std::move(**next));
  }
  return false;
}

Reading readWhole(std::string_view stream) {
  Reading reading;
  ReplyReader reader;
  if (!reader.valid()) std::abort();
  if (auto fed = reader.feed(stream.data(), stream.size()); !fed.ok()) {
    reading.error = fed.error().text;
    return reading;
  }
  drain(reader, reading);
  return reading;
}

Reading readChunked(std::string_view stream, std::uint32_t seed) {
  Reading reading;
  ReplyReader reader;
  if (!reader.valid()) std::abort();
  std::uint32_t state = seed | 1;
  std::size_t pos = 0;
  while (pos < stream.size() && reading.replies.size() < kMaxReplies) {
    state ^= state << 13;  // xorshift32
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t chunk = std::min<std::size_t>(state % 17, stream.size() - pos);
    if (auto fed = reader.feed(stream.data() + pos, chunk); !fed.ok()) {
      reading.error = fed.error().text;
      return reading;
    }
    pos += chunk;
    if (!drain(reader, reading)) return reading;
  }
  return reading;
}

}  // namespace

extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  std::uint32_t seed = static_cast<std::uint32_t>(size);
  for (std::size_t i = 0; i < size && i < 8; ++i) seed = seed * 31 + data[size - 1 - i];

  const Reading whole = readWhole(stream);
  const Reading chunked = readChunked(stream, seed);
  for (const Reply& reply : whole.replies) check(reply, size);

  const std::size_t common = std::min(whole.replies.size(), chunked.replies.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (!same(whole.replies[i], chunked.replies[i])) std::abort();
  }
  // Unless one reading stopped at the reply limit, both read the same replies to the same end.
  if (whole.replies.size() < kMaxReplies && chunked.replies.size() < kMaxReplies) {
    if (whole.replies.size() != chunked.replies.size()) std::abort();
    if (whole.error != chunked.error) std::abort();
  }
  return 0;
}
