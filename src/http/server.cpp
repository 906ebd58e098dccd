#include "http/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "common/port.h"
#include "http/body_budget.h"
#include "http/content_type.h"
#include "http/path.h"
#include "http/router.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace sablenote::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// After an error reply, input the client may still be sending is read and dropped for a short
// while before closing, so that the close does not reset the connection under the reply.
constexpr auto kLingerTimeout = 500ms;
// The least time an answer that is ready past its write deadline gets to be written.
constexpr auto kLateAnswerTime = 1s;
constexpr std::size_t kMaxLingerBytes = 1 << 20;
constexpr std::size_t kLingerChunk = 16 * 1024;
// Back-off when accepting fails for lack of resources (too many open files...).
constexpr auto kFirstAcceptBackoff = 5ms;
constexpr auto kMaxAcceptBackoff = 1s;
// A body is read in steps; before each, the body's room for one more step is taken from the body
// budget, so that the body never grows past what it holds, and a body that does not come holds
// no more than one step. One step reads at most 64 KiB from the socket, plus what the buffer
// already held.
constexpr std::size_t kBodyStep = 128 * 1024;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
// How often a drain that is over looks whether the pending work is done.
constexpr auto kPendingWorkPoll = 20ms;

// Every reply is a span over bytes that live until it is written: the static tree's, or a string
// owned by the connection coroutine. No file byte is copied.
using Reply = bhttp::response<bhttp::span_body<const char>>;

// The security headers as they go on the wire ("Name: value\r\n" each), made once.
std::string headerBlock(const ServeOptions& options) {
  std::string block;
  for (const auto& [name, value] : options.securityHeaders) block += name + ": " + value + "\r\n";
  return block;
}

// One open connection, as its lane sees it: what a drain needs to tell an idle connection (closed
// at once) from one in the middle of a request (left to finish).
struct OpenConnection {
  beast::tcp_stream* stream;
  const beast::flat_buffer* buffer;  // bytes of the next request already read
  bool betweenRequests = true;       // waiting for the next request's first byte
  std::optional<metrics::Cut> cut;   // why the server ended it early, if it did
};

struct Server {
  Server(std::vector<Lane> lanes, const StaticTree& tree, ServeOptions options)
      : acceptor(*lanes.front().ctx),
        metricsAcceptor(*lanes.front().ctx),
        tree(tree),
        lanes(std::move(lanes)),
        options(std::move(options)),
        open(this->lanes.size()),
        signals(*this->lanes.front().ctx),
        drainTimer(*this->lanes.front().ctx),
        bodyBudget(this->options.maxBodyMemory) {}
  tcp::acceptor acceptor;         // runs on the first lane's io_context
  tcp protocol = tcp::v6();       // the listener's, for the accepted connections
  tcp::acceptor metricsAcceptor;  // the same, when a metrics port is set
  const StaticTree& tree;
  const std::vector<Lane> lanes;
  const ServeOptions options;
  const std::string securityBlock = headerBlock(options);  // the security headers, on the wire
  std::size_t nextLane = 0;      // the accept loop's round-robin; only it touches this
  std::optional<Error> failure;  // written by the accept loop just before it stops the contexts

  // Each lane's open connections, touched only on that lane's thread.
  std::vector<std::set<OpenConnection*>> open;
  std::atomic<std::size_t> connections{0};  // open connections over all lanes
  std::atomic<bool> draining{false};
  std::atomic<bool> stopping{false};
  asio::signal_set signals;       // on the first lane
  asio::steady_timer drainTimer;  // on the first lane: the shutdown timeout
  BodyBudget bodyBudget;          // the request bodies in memory, over all lanes

  void stopAll() const {
    for (const Lane& lane : lanes) lane.ctx->stop();
  }

  // Ends serve() after a drain, once, when the pending work is done (or after kPendingWorkLimit):
  // a message on its way back to the store must get there.
  void drained() {
    if (stopping.exchange(true)) return;
    asio::post(*lanes.front().ctx, [this] { awaitPendingWork(Clock::now() + kPendingWorkLimit); });
  }
  void awaitPendingWork(Clock::time_point until) {
    const std::size_t pending = options.pendingWork ? options.pendingWork() : 0;
    if (pending > 0 && Clock::now() < until) {
      if (!pendingLogged) {
        pendingLogged = true;
        log::print(options.appName, "stopping: waiting for", pending, "messages on their way");
      }
      pendingTimer.expires_after(kPendingWorkPoll);
      pendingTimer.async_wait(
          [this, until](const boost::system::error_code&) { awaitPendingWork(until); });
      return;
    }
    if (pending > 0) log::print(pending, "messages on their way cut at the shutdown");
    log::print(options.appName, "stopped");
    stopAll();
  }
  asio::steady_timer pendingTimer{*lanes.front().ctx};
  bool pendingLogged = false;  // touched on the first lane only
};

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

// Errors that mean the request bytes themselves are broken (answered 400), as opposed to a
// connection that ended or timed out (closed quietly).
bool isMalformed(const beast::error_code& ec) {
  if (ec.category() != beast::error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

struct Target {
  std::string_view rawPath;
  std::string_view query;
};

// The path and query of a request target in origin form ("/a?b") or absolute form.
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

// Sets the framing of a reply whose body is `body`: Content-Length (of the body even for HEAD,
// whose body is then left out), Connection, Date.
void finish(Reply& reply, std::string_view body, bool head, bool keepAlive) {
  reply.keep_alive(keepAlive);
  reply.set(bhttp::field::date, httpDate());
  unsigned status = reply.result_int();
  if (status < 200 || status == 204 || status == 304) {
    reply.body() = {};
    return;
  }
  reply.content_length(body.size());
  if (head) {
    reply.body() = {};
  } else {
    reply.body() = {body.data(), body.size()};
  }
}

// Sets the start-up security headers on `reply`, each once: set() replaces what a handler gave.
void addSecurityHeaders(Reply& reply, const ServeOptions& options) {
  for (const auto& [name, value] : options.securityHeaders) reply.set(name, value);
}

bool isSecurityHeader(std::string_view name, const ServeOptions& options) {
  for (const auto& header : options.securityHeaders) {
    if (beast::iequals(name, header.first)) return true;
  }
  return false;
}

// Writes `reply` as one head buffer (status line, fields, the security block made at start-up)
// and its body as a second, in one gather write. Beast's serializer would hand the kernel a
// buffer per name, separator and value of every field; the head is built in `scratch`, which the
// connection keeps from one reply to the next. A field that the security block also sets is left
// out, so that each header goes out once.
struct Written {
  beast::error_code error;
  bool bodyStarted = false;  // at least one byte of the body went out
};
asio::awaitable<Written> writeReply(beast::tcp_stream& stream, const Reply& reply,
                                    const ServeOptions& options, const std::string& securityBlock,
                                    std::string& scratch) {
  scratch.clear();
  scratch += reply.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char status[8];
  const auto [end, ec] = std::to_chars(status, status + sizeof status, reply.result_int());
  scratch.append(status, end);
  scratch += ' ';
  scratch += reply.reason();
  scratch += "\r\n";
  for (const auto& field : reply) {
    if (isSecurityHeader(field.name_string(), options)) continue;
    scratch += field.name_string();
    scratch += ": ";
    scratch += field.value();
    scratch += "\r\n";
  }
  scratch += securityBlock;
  scratch += "\r\n";
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(scratch), asio::buffer(reply.body().data(), reply.body().size())};
  auto [writeError, written] = co_await asio::async_write(stream, buffers, kTuple);
  co_return Written{.error = writeError, .bodyStarted = written > scratch.size()};
}

// Copies a page handler's Response into `reply`; its body moves into `owned`.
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

// Drains what the client still sends for a short, bounded while, then closes.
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

// Answers a request that cannot be served (malformed, headers too large, no room for its body)
// and closes. `retryAfter`, when not empty, is sent as the Retry-After header.
asio::awaitable<void> rejectAndClose(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     bhttp::status status, const ServeOptions& options,
                                     std::string_view retryAfter = {}) {
  std::string body = std::to_string(static_cast<unsigned>(status)) + " " +
                     std::string(bhttp::obsolete_reason(status)) + "\n";
  Reply reply{status, 11};
  reply.set(bhttp::field::content_type, kPlainTextType);
  reply.set("X-Content-Type-Options", "nosniff");
  if (!retryAfter.empty()) reply.set(bhttp::field::retry_after, retryAfter);
  addSecurityHeaders(reply, options);
  finish(reply, body, false, false);
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await bhttp::async_write(stream, reply, kTuple);
  if (!ec) co_await lingerAndClose(stream, buffer);
}

bool expectsContinue(const bhttp::request<bhttp::string_body>& request) {
  return request.version() >= 11 && beast::iequals(request[bhttp::field::expect], "100-continue");
}

using Parser = bhttp::request_parser<bhttp::string_body>;

// One request as read from the connection.
struct Incoming {
  std::chrono::steady_clock::time_point headersRead;
  std::chrono::steady_clock::time_point bodyRead;  // the write deadline counts from here
  BodyReservation* reservation = nullptr;          // the request's share of the body budget
  Target target;
  std::string path;           // decoded, not yet cleaned
  bool wholeServer = false;   // "OPTIONS *"
  bool bodyTooLarge = false;  // the body was left unread: close after the reply
  // The page handler's: told whether the answer reached the reader (Response::onWritten).
  std::function<void(bool delivered)> onWritten;
};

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

// Reads the next request under the read deadline. False when the connection is done: closed,
// timed out, or answered here with 400, 431, 501 or 503 (`self.cut` then says which).
// `self.betweenRequests` turns false once the headers are in. The body's bytes are held in
// `reservation` from `budget` until the caller drops it.
asio::awaitable<bool> readRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  Parser& parser, Incoming& in, OpenConnection& self,
                                  const ServeOptions& options, BodyReservation& reservation) {
  // The read deadline runs from the start of the request: it also ends an idle connection.
  stream.expires_after(kReadTimeout);
  parser.header_limit(kMaxHeaderSize);
  parser.body_limit(boost::none);  // decided once the headers are known
  auto [headerError, headerBytes] =
      co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  self.betweenRequests = false;
  if (headerError == bhttp::error::header_limit) {
    self.cut = metrics::Cut::kHeaderTooLarge;
    co_await rejectAndClose(stream, buffer, bhttp::status::request_header_fields_too_large,
                            options);
  } else if (isMalformed(headerError)) {
    self.cut = metrics::Cut::kBadRequest;
    co_await rejectAndClose(stream, buffer, bhttp::status::bad_request, options);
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
    co_await rejectAndClose(stream, buffer, bhttp::status::not_implemented, options);
    co_return false;
  }
  std::optional<Target> target = splitTarget(request.target());
  Result<std::string> path = target ? decodePath(target->rawPath) : Error{"bad request target"};
  in.wholeServer = request.target() == "*" && request.method() == bhttp::verb::options;
  if (!hostIsValid(request) || (!path && !in.wholeServer)) {
    self.cut = metrics::Cut::kBadRequest;
    co_await rejectAndClose(stream, buffer, bhttp::status::bad_request, options);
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
    co_await rejectAndClose(stream, buffer, bhttp::status::service_unavailable, options, "1");
    co_return false;
  }
  parser.body_limit(kMaxBodySize);
  if (expectsContinue(request)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(
        stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
    if (ec) co_return false;
  }
  bool outOfRoom = false;
  const beast::error_code bodyError =
      co_await readBody(stream, buffer, parser, reservation, outOfRoom);
  in.bodyRead = std::chrono::steady_clock::now();
  if (outOfRoom) {
    self.cut = metrics::Cut::kBodyMemory;
    co_await rejectAndClose(stream, buffer, bhttp::status::service_unavailable, options, "1");
    co_return false;
  }
  if (bodyError == bhttp::error::body_limit) {
    in.bodyTooLarge = true;
  } else if (isMalformed(bodyError)) {
    self.cut = metrics::Cut::kBadRequest;
    co_await rejectAndClose(stream, buffer, bhttp::status::bad_request, options);
    co_return false;
  } else if (bodyError) {
    // Too slow (the stream's deadline has closed the socket) or gone: nobody to answer.
    if (bodyError == beast::error::timeout) self.cut = metrics::Cut::kBodyTimeout;
    co_return false;
  }
  co_return true;
}

// The liveness and readiness probes, answered by the front itself before the page routes, for
// GET and HEAD; other methods reach the page handler, which answers them as any unknown page.
Probe probeOf(const RouteClass& route, bhttp::verb method) {
  if (method != bhttp::verb::get && method != bhttp::verb::head) return Probe::kNone;
  return route.probe;
}

// Sets the probe's status on `reply` and gives its body. Liveness never touches the store;
// readiness asks the lane's store, unless the server is draining.
asio::awaitable<std::string> probeText(const Server& server, const Lane& lane, Probe probe,
                                       Reply& reply) {
  reply.result(bhttp::status::ok);
  if (probe == Probe::kHealth) co_return "ok\n";
  if (server.draining) {
    reply.result(bhttp::status::service_unavailable);
    co_return "not ready: stopping\n";
  }
  if (!lane.ready) co_return "ready\n";
  Status ready = co_await lane.ready();
  if (ready) co_return "ready\n";
  reply.result(bhttp::status::service_unavailable);
  co_return "not ready: " + ready.error().text + "\n";
}

// Builds the reply to a request that was read: a redirect to the clean path, a file of the
// static tree, the page handler's answer, or the no-route reply. The reply's body is `body`,
// which views either the static tree or `owned`. Returns the route, for the metrics.
asio::awaitable<metrics::Route> answer(const Server& server, const Lane& lane, Parser& parser,
                                       Incoming& in, Reply& reply, std::string& owned,
                                       std::string_view& body) {
  if (in.wholeServer) co_return metrics::Route::kOther;  // an empty 200

  auto& request = parser.get();
  std::string clean = cleanPath(in.path);
  if (clean != in.path) {
    std::string location = escapePath(clean);
    if (!in.target.query.empty()) {
      location += '?';
      location += in.target.query;
    }
    reply.result(bhttp::status::moved_permanently);
    reply.set(bhttp::field::location, location);
    co_return metrics::Route::kOther;
  }

  const RouteClass routeClass = server.options.classify
                                    ? server.options.classify(clean)
                                    : RouteClass{Probe::kNone, metrics::Route::kOther};
  if (const Probe probe = probeOf(routeClass, request.method()); probe != Probe::kNone) {
    owned = co_await probeText(server, lane, probe, reply);
    reply.set(bhttp::field::content_type, kPlainTextType);
    reply.set(bhttp::field::cache_control, "no-store");
    body = owned;
    co_return probe == Probe::kHealth ? metrics::Route::kHealthz : metrics::Route::kReadyz;
  }

  RouteMatch route = matchRoute(clean);
  if (route.kind == RouteMatch::Kind::kStatic && in.bodyTooLarge) {
    reply.result(bhttp::status::payload_too_large);
    reply.set(bhttp::field::content_type, kPlainTextType);
    body = "413 request body too large\n";
    co_return metrics::Route::kPublic;
  }
  if (route.kind == RouteMatch::Kind::kStatic) {
    StaticReply file = server.tree.serve({.path = route.staticPath,
                                          .query = in.target.query,
                                          .range = request[bhttp::field::range],
                                          .hasIfRange = request.count(bhttp::field::if_range) > 0});
    reply.result(file.status);
    for (const auto& [name, value] : file.headers) reply.insert(name, value);
    if (file.bodyInTree) {
      body = file.treeBody;
    } else {
      owned = std::move(file.ownBody);
      body = owned;
    }
    co_return metrics::Route::kPublic;
  }

  Response response;
  metrics::Route counted = metrics::Route::kOther;
  if (route.kind == RouteMatch::Kind::kPage) {
    counted = routeClass.label;
    Request page;
    page.method = request.method_string();
    page.target = request.target();
    page.query = in.target.query;
    page.contentType = request[bhttp::field::content_type];
    page.page = route.page;
    page.arg1 = route.arg1;
    page.path = std::move(clean);
    page.deadline = in.bodyRead + kWriteTimeout;
    page.reserve = [held = in.reservation](std::size_t bytes) { return held->growTo(bytes); };
    if (in.bodyTooLarge) {
      page.bodyError = "http: request body too large";
    } else {
      page.body = std::move(request.body());
    }
    response = co_await lane.handler(std::move(page));
    in.onWritten = std::move(response.onWritten);
  } else {
    response = noRouteReply();
  }
  applyResponse(reply, std::move(response), owned);
  body = owned;
  co_return counted;
}

// True when the client has sent bytes that the connection has not read yet.
bool hasPendingInput(OpenConnection& connection) {
  if (connection.buffer && connection.buffer->size() > 0) return true;
  char byte;
  return ::recv(connection.stream->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Serves the requests of one connection, one after another, until it closes or fails.
asio::awaitable<void> serveConnection(beast::tcp_stream& stream, Server& server, const Lane& lane,
                                      OpenConnection& self) {
  beast::flat_buffer buffer;  // one per connection; holds the bytes of pipelined requests
  std::string replyHead;      // one per connection; the head of each reply is built here
  self.buffer = &buffer;
  for (;;) {
    Parser parser;
    Incoming in;
    self.betweenRequests = true;
    // A drain that began while the last answer was on its way closes the connection here.
    if (server.draining && !hasPendingInput(self)) {
      self.cut = metrics::Cut::kShutdown;
      co_return;
    }
    // The body's bytes go back to the budget when this request ends, however it ends.
    BodyReservation reservation(server.bodyBudget);
    in.reservation = &reservation;
    if (!co_await readRequest(stream, buffer, parser, in, self, server.options, reservation)) {
      co_return;
    }

    const auto& request = parser.get();
    const bool head = request.method() == bhttp::verb::head;
    Reply reply{bhttp::status::ok, request.version()};
    std::string owned;
    std::string_view body;
    const metrics::Route route = co_await answer(server, lane, parser, in, reply, owned, body);
    // During a drain, the request in progress is the connection's last.
    const bool keepAlive = request.keep_alive() && !in.bodyTooLarge && !server.draining;
    finish(reply, body, head, keepAlive);

    // The answer is written by the request's write deadline, but an answer that is ready late
    // still gets kLateAnswerTime rather than a silent close, and a page that carries a message
    // taken from the store gets a full kWriteTimeout from now: it must reach its reader or go back.
    const auto now = std::chrono::steady_clock::now();
    auto writeDeadline = std::max(in.bodyRead + kWriteTimeout, now + kLateAnswerTime);
    if (in.onWritten) writeDeadline = now + kWriteTimeout;
    stream.expires_at(writeDeadline);
    const auto [writeError, bodyStarted] =
        co_await writeReply(stream, reply, server.options, server.securityBlock, replyHead);
    if (in.onWritten) std::exchange(in.onWritten, nullptr)(!writeError || (bodyStarted && !head));
    if (lane.metrics) {
      lane.metrics->request(route, reply.result_int(),
                            std::chrono::steady_clock::now() - in.headersRead);
    }
    if (writeError == beast::error::timeout) self.cut = metrics::Cut::kWriteDeadline;
    if (writeError) co_return;
    if (!keepAlive) {
      if (in.bodyTooLarge) {
        self.cut = metrics::Cut::kBodyTooLarge;
        co_await lingerAndClose(stream, buffer);  // the unread body is still coming
      } else {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      }
      co_return;
    }
  }
}

// Registers the connection with its lane for the life of the coroutine.
class Registration {
 public:
  Registration(Server& server, std::size_t lane, OpenConnection& connection)
      : server_(server), lane_(lane), connection_(connection) {
    server_.open[lane_].insert(&connection_);
    if (auto* counts = server_.lanes[lane_].metrics) counts->connectionOpened();
  }
  ~Registration() {
    server_.open[lane_].erase(&connection_);
    if (auto* counts = server_.lanes[lane_].metrics) {
      if (connection_.cut) counts->connectionCut(*connection_.cut);
      counts->connectionClosed();
    }
    if (server_.connections.fetch_sub(1) == 1 && server_.draining) server_.drained();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  Server& server_;
  std::size_t lane_;
  OpenConnection& connection_;
};

asio::awaitable<void> session(beast::tcp_stream stream, std::shared_ptr<Server> server,
                              std::size_t lane) {
  OpenConnection self{.stream = &stream, .buffer = nullptr, .betweenRequests = true, .cut = {}};
  Registration registration(*server, lane, self);
  co_await serveConnection(stream, *server, server->lanes[lane], self);
  beast::error_code ec;
  stream.socket().close(ec);
}

// The completion of a connection's coroutine: an exception (from a page handler, say) has ended
// that connection only, its socket closed with the coroutine; the server goes on.
void connectionEnded(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::print("http: error serving a connection:", e.what());
  } catch (...) {
    log::print("http: error serving a connection: unknown exception");
  }
}

bool isTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Server> server, std::string address) {
  auto backoff = std::chrono::milliseconds(kFirstAcceptBackoff);
  for (;;) {
    // Accepted on the first lane, so that a pending accept never holds another lane's socket.
    auto [ec, accepted] = co_await server->acceptor.async_accept(kTuple);
    if (ec && isTemporary(ec)) {
      log::print("http: Accept error:", ec.message() + ";", "retrying in",
                 std::to_string(backoff.count()) + "ms");
      asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
      co_await timer.async_wait(kTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(kMaxAcceptBackoff));
      continue;
    }
    if (ec && server->draining) co_return;  // the listener was closed by a drain
    if (ec) {
      server->failure = Error{"accept tcp " + address + ": " + ec.message()};
      server->stopAll();
      co_return;
    }
    backoff = kFirstAcceptBackoff;
    if (server->draining) co_return;  // accepted just before the listener closed
    // The connection moves to its lane: the same descriptor, now served by the lane's context.
    const std::size_t lane = server->nextLane++ % server->lanes.size();
    boost::system::error_code ignored;
    accepted.set_option(tcp::no_delay(true), ignored);
    tcp::socket socket(*server->lanes[lane].ctx);
    boost::system::error_code moved;
    socket.assign(server->protocol, accepted.release(ignored), moved);
    if (moved) continue;  // the descriptor was closed on the way
    server->connections.fetch_add(1);
    asio::co_spawn(socket.get_executor(),
                   session(beast::tcp_stream(std::move(socket)), server, lane), connectionEnded);
  }
}

// On each lane: closes the connections that wait for a next request that has not begun.
void closeIdleConnections(const std::shared_ptr<Server>& server) {
  for (std::size_t i = 0; i < server->lanes.size(); ++i) {
    asio::post(*server->lanes[i].ctx, [server, i] {
      for (OpenConnection* connection : server->open[i]) {
        if (connection->betweenRequests && !hasPendingInput(*connection)) {
          connection->cut = metrics::Cut::kShutdown;
          connection->stream->cancel();
        }
      }
    });
  }
}

// The first SIGTERM or SIGINT: stop accepting, close idle connections, let the requests in
// progress finish (their answers close their connections), and end serve() when the last
// connection is closed or at the shutdown timeout. A second signal ends the process at once.
void startDrain(const std::shared_ptr<Server>& server) {
  server->draining = true;
  log::print(server->options.appName, "stopping: draining", server->connections.load(),
             "connections");
  boost::system::error_code ignored;
  server->acceptor.close(ignored);
  server->metricsAcceptor.close(ignored);
  server->signals.async_wait([server](const boost::system::error_code& ec, int) {
    if (ec) return;
    log::print(server->options.appName, "stopped at once by a second signal");
    std::_Exit(1);
  });
  if (server->connections.load() == 0) {  // a connection that ends from now on sees the drain
    server->drained();
    return;
  }
  closeIdleConnections(server);
  server->drainTimer.expires_after(server->options.shutdownTimeout);
  server->drainTimer.async_wait([server](const boost::system::error_code& ec) {
    if (ec || server->stopping) return;
    if (const std::size_t left = server->connections.load(); left > 0) {
      log::print(left, "connections cut at the shutdown timeout");
      if (auto* counts = server->lanes.front().metrics) {
        for (std::size_t i = 0; i < left; ++i) counts->connectionCut(metrics::Cut::kShutdown);
      }
    }
    server->drained();
  });
}

// One connection to the metrics listener: GET or HEAD "/metrics" gives the scrape, any other
// request the no-route answer. Requests are read under the same deadline and limits as pages.
asio::awaitable<void> metricsSession(beast::tcp_stream stream, std::shared_ptr<Server> server) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderSize);
    parser.body_limit(kMaxHeaderSize);
    stream.expires_after(kReadTimeout);
    auto [readError, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    if (readError) break;
    const auto& request = parser.get();
    const bool head = request.method() == bhttp::verb::head;
    const std::optional<Target> target = splitTarget(request.target());
    Reply reply{bhttp::status::ok, request.version()};
    std::string owned;
    if (target && target->rawPath == "/metrics" && (head || request.method() == bhttp::verb::get)) {
      owned = server->options.scrape();
      reply.set(bhttp::field::content_type, metrics::kExpositionType);
    } else {
      applyResponse(reply, noRouteReply(), owned);
    }
    addSecurityHeaders(reply, server->options);
    finish(reply, owned, head, request.keep_alive());
    stream.expires_after(kWriteTimeout);
    auto [writeError, written] = co_await bhttp::async_write(stream, reply, kTuple);
    if (writeError || !request.keep_alive()) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> metricsAcceptLoop(std::shared_ptr<Server> server, std::string address) {
  for (;;) {
    auto [ec, socket] = co_await server->metricsAcceptor.async_accept(kTuple);
    if (ec && server->draining) co_return;
    if (ec && isTemporary(ec)) {
      log::print("http: metrics: Accept error:", ec.message());
      asio::steady_timer timer(co_await asio::this_coro::executor, kMaxAcceptBackoff);
      co_await timer.async_wait(kTuple);
      continue;
    }
    if (ec) {
      server->failure = Error{"accept tcp " + address + ": " + ec.message()};
      server->stopAll();
      co_return;
    }
    asio::co_spawn(socket.get_executor(),
                   metricsSession(beast::tcp_stream(std::move(socket)), server), connectionEnded);
  }
}

// Opens the listening socket on every local address: IPv6 "::" with IPv4 mapped in, or
// 0.0.0.0 where IPv6 is not available.
std::optional<Error> listen(tcp::acceptor& acceptor, const std::string& port,
                            const std::string& address) {
  auto fail = [&](const boost::system::error_code& ec) {
    return Error{"listen tcp " + address + ": " + ec.message()};
  };
  // The resolver takes numbers modulo 65536; a port must not wrap around silently.
  if (isDecimalPortOverflow(port)) {
    return Error{"listen tcp " + address + ": invalid port"};
  }
  boost::system::error_code ec;
  tcp::resolver resolver(acceptor.get_executor());
  auto results = resolver.resolve("", port.empty() ? "0" : port, tcp::resolver::passive, ec);
  if (ec) return fail(ec);
  if (results.empty()) return fail(asio::error::host_not_found);
  const unsigned short portNumber = results.begin()->endpoint().port();

  tcp::endpoint endpoint(asio::ip::address_v6::any(), portNumber);
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), portNumber);
    acceptor.open(tcp::v4(), ec);
    if (ec) return fail(ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  return std::nullopt;
}

// Runs one lane until its io_context stops. Every coroutine has a completion handler that takes
// its exceptions, so one that escapes run() comes from a plain handler: the lane's state is then
// unknown, and the process ends so that a supervisor restarts it.
void runLane(asio::io_context& ctx) {
  try {
    ctx.run();
  } catch (...) {
    log::ExitOnException{"http: lane failed"}(std::current_exception());
  }
}

}  // namespace

std::optional<Error> serve(std::vector<Lane> lanes, const std::string& appPort,
                           const StaticTree& publicTree, ServeOptions options) {
  const std::string address = ":" + appPort;
  auto server = std::make_shared<Server>(std::move(lanes), publicTree, std::move(options));
  if (auto failure = listen(server->acceptor, appPort, address)) return *failure;
  server->protocol = server->acceptor.local_endpoint().protocol();
  const std::string metricsAddress = ":" + server->options.metricsPort;
  if (!server->options.metricsPort.empty()) {
    if (auto failure =
            listen(server->metricsAcceptor, server->options.metricsPort, metricsAddress)) {
      return *failure;
    }
    asio::co_spawn(*server->lanes.front().ctx, metricsAcceptLoop(server, metricsAddress),
                   log::ExitOnException{"http: metrics accept loop failed"});
  }
  if (server->options.drainOnSignals) {
    server->signals.add(SIGTERM);
    server->signals.add(SIGINT);
    server->signals.async_wait([server](const boost::system::error_code& ec, int) {
      if (!ec) startDrain(server);
    });
  }

  asio::co_spawn(*server->lanes.front().ctx, acceptLoop(server, address),
                 log::ExitOnException{"http: accept loop failed"});
  // A lane waiting for its first connection has no work yet; it must not end for want of any.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (const Lane& lane : server->lanes) keepRunning.push_back(asio::make_work_guard(*lane.ctx));
  std::vector<std::thread> workers;
  for (const Lane& lane : server->lanes) {
    workers.emplace_back([ctx = lane.ctx] { runLane(*ctx); });
  }
  for (std::thread& worker : workers) worker.join();
  if (server->stopping) return std::nullopt;
  return server->failure.value_or(Error{"http: server stopped"});
}

}  // namespace sablenote::http
