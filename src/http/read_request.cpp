// Reading a request (see read_request.h): headers, framing rules, body in budgeted steps under
// its deadlines, and the refusals that end a connection. A refusal is built by makeRejection and
// written by the reply writer, like every other answer. Runs on the connection's lane; the body
// budget it draws on is the only thing it shares with other lanes (an atomic counter).
#include "http/read_request.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>

#include "common/result.h"
#include "http/path.h"
#include "http/server.h"

namespace sablenote::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// After an error reply, input the client may still be sending is read and dropped for a short
// while before closing, so that the close does not reset the connection under the reply.
constexpr auto kLingerTimeout = 500ms;
constexpr std::size_t kMaxLingerBytes = 1 << 20;
constexpr std::size_t kLingerChunk = 16 * 1024;
// A body is read in steps; before each, the body's room for one more step is taken from the body
// budget, so that the body never grows past what it holds, and a body that does not come holds
// no more than one step. One step reads at most 64 KiB from the socket, plus what the buffer
// already held.
constexpr std::size_t kBodyStep = 128 * 1024;

// Errors that mean the request bytes themselves are broken (answered 400), as opposed to a
// connection that ended or timed out (closed quietly).
bool isMalformed(const beast::error_code& ec) {
  if (ec.category() != beast::error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Answers a request that cannot be served (see makeRejection) under the write deadline, then
// lingers and closes.
asio::awaitable<void> rejectAndClose(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     const ReplyWriter& writer, bhttp::status status,
                                     std::string_view retryAfter = {}) {
  Reply reply;
  std::string body;
  makeRejection(reply, body, status, retryAfter);
  std::string scratch;
  stream.expires_after(kAnswerWriteTimeout);
  const Written written = co_await writer.write(stream, reply, scratch);
  if (!written.error) co_await lingerAndClose(stream, buffer);
}

bool expectsContinue(const bhttp::request<bhttp::string_body>& request) {
  return request.version() >= 11 && beast::iequals(request[bhttp::field::expect], "100-continue");
}

// The Host fields of a request are acceptable (RFC 9112 §3.2): exactly one whose value is a host
// and an optional port (empty allowed), or none at all in HTTP/1.0.
bool hostIsValid(const bhttp::request<bhttp::string_body>& request) {
  const auto count = request.count(bhttp::field::host);
  if (count == 0) return request.version() < 11;
  if (count > 1) return false;
  const auto authority = boost::urls::parse_authority(request[bhttp::field::host]);
  return authority && !authority->has_userinfo();
}

// True when the Transfer-Encoding fields, taken together, name exactly one coding: "chunked".
bool onlyChunked(const bhttp::request<bhttp::string_body>& request) {
  int codings = 0;
  bool chunked = false;
  const auto [first, last] = request.equal_range(bhttp::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    for (const auto& coding : bhttp::token_list(field->value())) {
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
  }
  return codings == 1 && chunked;
}

// When the next read of a body that began at `started` and holds `received` bytes must end: within
// kBodyIdleTimeout, and before the body falls behind kMinBodyRate once kBodyGrace is over.
std::chrono::steady_clock::time_point bodyDeadline(std::chrono::steady_clock::time_point started,
                                                   std::size_t received) {
  const auto due = started + kBodyGrace +
                   std::chrono::milliseconds(std::uint64_t{received} * 1000 / kMinBodyRate);
  return std::min(std::chrono::steady_clock::now() + kBodyIdleTimeout, due);
}

// Reads a body in steps, each made room for in `reservation` beforehand: a declared body one step
// ahead of what has come (Beast reserves the declared length, but untouched pages cost nothing), a
// chunked body as its buffer grows (at most kMaxBodySize in all, when the body limit cuts the
// body). Each read runs under bodyDeadline(). The read's error, or none; an empty error with
// `outOfRoom` set when the budget had no room for the next step.
asio::awaitable<beast::error_code> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                            Parser& parser, BodyReservation& reservation,
                                            bool& outOfRoom) {
  std::string& body = parser.get().body();
  const auto length = parser.content_length();
  const auto started = std::chrono::steady_clock::now();
  while (!parser.is_done()) {
    std::size_t room = reservation.held();
    if (length) {
      room = std::min<std::size_t>(*length, body.size() + kBodyStep);
    } else if (body.capacity() - body.size() < kBodyStep && body.capacity() < kMaxBodySize) {
      room = std::min(kMaxBodySize, std::max(body.size() + kBodyStep, body.capacity() * 2));
    }
    if (!reservation.growTo(room)) {
      outOfRoom = true;
      co_return beast::error_code{};
    }
    if (!length) body.reserve(room);
    stream.expires_at(bodyDeadline(started, body.size()));
    auto [error, n] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
    if (error) co_return error;
  }
  co_return beast::error_code{};
}

}  // namespace

std::optional<Target> splitTarget(std::string_view target) {
  if (target.starts_with('/')) {
    std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return Target{target, {}};
    return Target{target.substr(0, mark), target.substr(mark + 1)};
  }
  auto uri = boost::urls::parse_absolute_uri(target);
  if (!uri) return std::nullopt;
  return Target{uri->encoded_path(), uri->encoded_query()};
}

asio::awaitable<void> lingerAndClose(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTimeout);
  std::size_t drained = 0;
  while (drained < kMaxLingerBytes) {
    buffer.clear();
    auto [readError, n] = co_await stream.async_read_some(buffer.prepare(kLingerChunk), kTuple);
    if (readError) break;
    drained += n;
  }
  stream.close();
}

asio::awaitable<bool> readRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  Parser& parser, Incoming& in, OpenConnection& self,
                                  const ReplyWriter& writer, BodyReservation& reservation) {
  // The read deadline runs from the start of the request: it also ends an idle connection.
  stream.expires_after(kRequestReadTimeout);
  parser.header_limit(kMaxHeaderSize);
  parser.body_limit(boost::none);  // decided once the headers are known
  auto [headerError, headerBytes] =
      co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  self.betweenRequests = false;
  if (headerError == bhttp::error::header_limit) {
    self.cut = metrics::Cut::kHeaderTooLarge;
    co_await rejectAndClose(stream, buffer, writer, bhttp::status::request_header_fields_too_large);
  } else if (isMalformed(headerError)) {
    self.cut = metrics::Cut::kBadRequest;
    co_await rejectAndClose(stream, buffer, writer, bhttp::status::bad_request);
  } else if (headerError == beast::error::timeout) {
    self.cut = metrics::Cut::kReadDeadline;
  }
  if (headerError) co_return false;
  in.headersRead = std::chrono::steady_clock::now();

  const auto& request = parser.get();
  // A body framed by any coding but a lone "chunked" cannot be read as sent: its end is unknown,
  // or its content would be passed on still coded.
  if (request.count(bhttp::field::transfer_encoding) > 0 && !onlyChunked(request)) {
    self.cut = metrics::Cut::kBadRequest;
    co_await rejectAndClose(stream, buffer, writer, bhttp::status::not_implemented);
    co_return false;
  }
  std::optional<Target> target = splitTarget(request.target());
  Result<std::string> path = target ? decodePath(target->rawPath) : Error{"bad request target"};
  in.wholeServer = request.target() == "*" && request.method() == bhttp::verb::options;
  if (!hostIsValid(request) || (!path && !in.wholeServer)) {
    self.cut = metrics::Cut::kBadRequest;
    co_await rejectAndClose(stream, buffer, writer, bhttp::status::bad_request);
    co_return false;
  }
  if (path) {
    in.target = *target;
    in.path = std::move(*path);
  }

  in.bodyRead = in.headersRead;
  if (parser.is_done()) co_return true;
  // A body over the limit is not read.
  auto length = parser.content_length();
  if (length && *length > kMaxBodySize) {
    in.bodyTooLarge = true;
    co_return true;
  }
  // A declared body that could not fit now is refused before any of it is read, and before a 100
  // Continue invites it; it takes its bytes as they come.
  if (length && !reservation.budget().fits(*length)) {
    self.cut = metrics::Cut::kBodyMemory;
    co_await rejectAndClose(stream, buffer, writer, bhttp::status::service_unavailable, "1");
    co_return false;
  }
  parser.body_limit(kMaxBodySize);
  if (expectsContinue(request)) {
    const beast::error_code ec = co_await writer.writeContinue(stream);
    if (ec) co_return false;
  }
  bool outOfRoom = false;
  const beast::error_code bodyError =
      co_await readBody(stream, buffer, parser, reservation, outOfRoom);
  in.bodyRead = std::chrono::steady_clock::now();
  if (outOfRoom) {
    self.cut = metrics::Cut::kBodyMemory;
    co_await rejectAndClose(stream, buffer, writer, bhttp::status::service_unavailable, "1");
    co_return false;
  }
  if (bodyError == bhttp::error::body_limit) {
    in.bodyTooLarge = true;
  } else if (isMalformed(bodyError)) {
    self.cut = metrics::Cut::kBadRequest;
    co_await rejectAndClose(stream, buffer, writer, bhttp::status::bad_request);
    co_return false;
  } else if (bodyError) {
    // Too slow (the stream's deadline has closed the socket) or gone: nobody to answer.
    if (bodyError == beast::error::timeout) self.cut = metrics::Cut::kBodyTimeout;
    co_return false;
  }
  co_return true;
}

}  // namespace sablenote::http
