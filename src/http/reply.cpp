// The reply writer (see reply.h): the framing of an answer, and the one gather write that puts it
// on the wire. Nothing here reads from a socket or decides what an answer says; the writer keeps
// no state of its own after construction, so every lane shares one. Each write runs on the
// thread of the stream it is given.
#include "http/reply.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <ctime>

#include "http/content_type.h"

namespace sablenote::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The Date header value, formatted at most once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return text;
}

std::string headerBlock(const ReplyWriter::Headers& headers) {
  std::string block;
  for (const auto& [name, value] : headers) block += name + ": " + value + "\r\n";
  return block;
}

}  // namespace

BodyParts finish(Reply& reply, BodyParts body, bool head, bool keepAlive) {
  reply.keep_alive(keepAlive);
  reply.set(bhttp::field::date, httpDate());
  reply.body() = {};
  unsigned status = reply.result_int();
  if (status < 200 || status == 204 || status == 304) return {};
  reply.content_length(body.size());
  if (head) return {};
  reply.body() = {body.middle.data(), body.middle.size()};
  return body;
}

void finish(Reply& reply, std::string_view body, bool head, bool keepAlive) {
  (void)finish(reply, BodyParts{.head = {}, .middle = body, .tail = {}}, head, keepAlive);
}

void applyResponse(Reply& reply, Response&& response, std::string& owned) {
  reply.result(response.status);
  bool hasType = false;
  for (auto& [name, value] : response.headers) {
    // The framing headers are ours to set.
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;
    }
    hasType = hasType || beast::iequals(name, "Content-Type");
    reply.insert(name, value);
  }
  owned = std::move(response.body);
  if (!hasType && !owned.empty()) reply.set(bhttp::field::content_type, detectContentType(owned));
}

void makeRejection(Reply& reply, std::string& body, bhttp::status status,
                   std::string_view retryAfter) {
  body = std::to_string(static_cast<unsigned>(status)) + " " +
         std::string(bhttp::obsolete_reason(status)) + "\n";
  reply.version(11);
  reply.result(status);
  reply.set(bhttp::field::content_type, kPlainTextType);
  reply.set("X-Content-Type-Options", "nosniff");
  if (!retryAfter.empty()) reply.set(bhttp::field::retry_after, retryAfter);
  finish(reply, body, false, false);
}

ReplyWriter::ReplyWriter(Headers securityHeaders)
    : securityHeaders_(std::move(securityHeaders)), securityBlock_(headerBlock(securityHeaders_)) {}

bool ReplyWriter::isSecurityHeader(std::string_view name) const {
  for (const auto& header : securityHeaders_) {
    if (beast::iequals(name, header.first)) return true;
  }
  return false;
}

// Beast's serializer would hand the kernel a buffer per name, separator and value of every field;
// here the head is one buffer, and the body another.
asio::awaitable<Written> ReplyWriter::write(beast::tcp_stream& stream, const Reply& reply,
                                            std::string& scratch) const {
  return write(stream, reply, scratch,
               BodyParts{.head = {},
                         .middle = std::string_view(reply.body().data(), reply.body().size()),
                         .tail = {}});
}

asio::awaitable<Written> ReplyWriter::write(beast::tcp_stream& stream, const Reply& reply,
                                            std::string& scratch, BodyParts body) const {
  scratch.clear();
  scratch += reply.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char status[8];
  const auto [end, ec] = std::to_chars(status, status + sizeof status, reply.result_int());
  scratch.append(status, end);
  scratch += ' ';
  scratch += reply.reason();
  scratch += "\r\n";
  for (const auto& field : reply) {
    if (isSecurityHeader(field.name_string())) continue;
    scratch += field.name_string();
    scratch += ": ";
    scratch += field.value();
    scratch += "\r\n";
  }
  scratch += securityBlock_;
  scratch += "\r\n";
  const std::array<asio::const_buffer, 4> buffers{
      asio::buffer(scratch), asio::buffer(body.head.data(), body.head.size()),
      asio::buffer(body.middle.data(), body.middle.size()),
      asio::buffer(body.tail.data(), body.tail.size())};
  auto [writeError, written] = co_await asio::async_write(stream, buffers, kTuple);
  co_return Written{.error = writeError,
                    .bodyWritten = written > scratch.size() ? written - scratch.size() : 0};
}

asio::awaitable<beast::error_code> ReplyWriter::writeContinue(beast::tcp_stream& stream) const {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
  co_return ec;
}

}  // namespace sablenote::http
