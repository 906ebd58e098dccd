/*
 * Turns the raw bytes of one connection into Reply values, with hiredis doing the parsing. feed()
 * appends bytes to the hiredis reader, and next() takes out one complete reply, copies it into a
 * Reply that owns its data, and frees the original. After such a copy the reader itself may be
 * replaced, to give up the buffer that large input made it grow.
 */
#include "store/reply_reader.h"

#include <hiredis/hiredis.h>

namespace sablenote::store {

namespace {

// A reader that has taken in more than this since it was made holds room worth giving back.
constexpr std::size_t kKeptRoom = 64 * 1024;

struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};

// Recurses into arrays, to a depth that hiredis bounds. A type without a case of its own comes out
// as kNil.
Reply toReply(const redisReply& r) {
  Reply reply;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      reply.kind = Reply::Kind::kString;
      break;
    case REDIS_REPLY_STATUS:
      reply.kind = Reply::Kind::kStatus;
      break;
    case REDIS_REPLY_ERROR:
      reply.kind = Reply::Kind::kError;
      break;
    case REDIS_REPLY_INTEGER:
      reply.kind = Reply::Kind::kInteger;
      reply.integer = r.integer;
      return reply;
    case REDIS_REPLY_ARRAY:
      reply.kind = Reply::Kind::kArray;
      reply.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) reply.elements.push_back(toReply(*r.element[i]));
      return reply;
    default:
      return reply;  // nil
  }
  // The length is passed because a bulk string may hold zero bytes.
  reply.text.assign(r.str, r.len);
  return reply;
}

}  // namespace

void ReplyReader::ReaderFree::operator()(redisReader* reader) const { redisReaderFree(reader); }

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {}

Status ReplyReader::feed(const char* data, std::size_t size) {
  if (redisReaderFeed(reader_.get(), data, size) != REDIS_OK) return failure();
  fedSinceShrink_ += size;
  return Ok{};
}

Result<std::optional<Reply>> ReplyReader::next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) return failure();
  // Success with a null reply means that the bytes so far end inside a reply, or that there are
  // none.
  if (raw == nullptr) return std::optional<Reply>{};
  std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply*>(raw));
  std::optional<Reply> done{toReply(*reply)};
  reply.reset();
  shrinkWhenIdle();
  return done;
}

void ReplyReader::shrinkWhenIdle() {
  // Unread bytes (pos < len) or a half-parsed reply (ridx not -1) would be lost with the old
  // reader. With all input parsed, 70000 bytes fed lead to a new reader, 65536 do not.
  if (fedSinceShrink_ <= kKeptRoom || reader_->pos < reader_->len || reader_->ridx != -1) return;
  // If this fails, the old reader stays and so does the count, so the next reply tries again.
  if (redisReader* fresh = redisReaderCreate()) {
    reader_.reset(fresh);
    fedSinceShrink_ = 0;
  }
}

Error ReplyReader::failure() const {
  return Error{std::string("redis: bad reply: ") + reader_->errstr};
}

}  // namespace sablenote::store
