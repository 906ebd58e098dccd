// The reply writer: the one way an answer goes onto the wire, inside the HTTP library only.
//
// Every answer (pages, static files, probes, redirects, the rejections, the metrics listener's) is
// a Reply whose body is a span over bytes that outlive the write. finish() sets its framing, and
// ReplyWriter::write() sends it: the head built in a scratch string with the start-up security
// block, then the body, in one gather write. A ReplyWriter is immutable after construction and
// may be shared by every lane; each write runs on the thread of its stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/status.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"

namespace sablenote::http {

// An answer on its way: status line, fields, and a view of its body. No file byte is copied: the
// body views the static tree's bytes or a string that its writer keeps until the write ends.
using Reply = boost::beast::http::response<boost::beast::http::span_body<const char>>;

// A body in up to three parts, written one after another (a page's frame around its text).
struct BodyParts {
  std::string_view head;
  std::string_view middle;
  std::string_view tail;
  std::size_t size() const { return head.size() + middle.size() + tail.size(); }
};

// Sets the framing of `reply`, whose body is `body`: Connection, Date, and Content-Length (of the
// body even for HEAD, whose body is then left out). A 1xx, 204 or 304 reply has no body.
// Returns the parts that go out: none for HEAD and for a reply without a body.
BodyParts finish(Reply& reply, BodyParts body, bool head, bool keepAlive);
void finish(Reply& reply, std::string_view body, bool head, bool keepAlive);

// Copies a page handler's Response into `reply`, but for the framing fields, which are the
// writer's; its body moves into `owned`. A body without a Content-Type gets a detected one.
void applyResponse(Reply& reply, Response&& response, std::string& owned);

// Makes `reply` the plain-text answer with `status` to a request that cannot be served
// (malformed, headers too large, no room for its body); its body is written into `body`.
// `retryAfter`, when not empty, is sent as the Retry-After header. The connection closes after it.
void makeRejection(Reply& reply, std::string& body, boost::beast::http::status status,
                   std::string_view retryAfter);

struct Written {
  boost::beast::error_code error{};
  std::size_t bodyWritten = 0;  // the bytes of the body that went out, failure or not
};

class ReplyWriter {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // `securityHeaders` go out with every reply, once each, after the reply's own fields; a field of
  // the same name that the reply has is left out.
  explicit ReplyWriter(Headers securityHeaders);

  // Writes `reply` under the deadline already set on `stream`: one buffer for the head (built in
  // `scratch`, which a connection keeps from one reply to the next) and one for the body. On
  // failure, Written::error says why and bodyWritten how much of the body went out first.
  boost::asio::awaitable<Written> write(boost::beast::tcp_stream& stream, const Reply& reply,
                                        std::string& scratch) const;
  // The same, with the body in parts (those that finish() returned); the reply's own is unused.
  boost::asio::awaitable<Written> write(boost::beast::tcp_stream& stream, const Reply& reply,
                                        std::string& scratch, BodyParts body) const;

  // Writes the interim "100 Continue" that invites a body the client waits to send.
  boost::asio::awaitable<boost::beast::error_code> writeContinue(
      boost::beast::tcp_stream& stream) const;

 private:
  bool isSecurityHeader(std::string_view name) const;

  Headers securityHeaders_;
  std::string securityBlock_;  // the same, as it goes on the wire ("Name: value\r\n" each)
};

}  // namespace sablenote::http
