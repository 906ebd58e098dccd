// The per-connection loop (see connection.h): read a request, build its answer, write it under
// the write deadline, then the next request or the close. The handler does no socket work; this
// file does no parsing (read_request.cpp) and no wire formatting (reply.cpp). Everything here
// runs on the connection's lane, which is why Server::open[lane] needs no lock.
#include "http/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "http/content_type.h"
#include "http/path.h"
#include "http/probes.h"
#include "http/read_request.h"
#include "http/router.h"
#include "log/log.h"

namespace sablenote::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The least time an answer that is ready past its write deadline gets to be written.
constexpr auto kLateAnswerTime = 1s;

// A page that must reach its reader is written within kAnswerWriteTimeout plus its size at this rate,
// as a body must arrive (read_request.cpp): a reader as slow as a sender may be gets it whole.
constexpr std::size_t kDeliveryRate = 64 * 1024;  // bytes per second

std::chrono::steady_clock::duration deliveryTime(std::size_t bytes) {
  return kAnswerWriteTimeout + std::chrono::milliseconds(bytes * 1000 / kDeliveryRate);
}

// Builds the reply to a request that was read: a redirect to the clean path, a file of the
// static tree, the page handler's answer, or the no-route reply. The reply's body is `body`,
// which views the static tree, `owned`, or a page's frame around `owned`. Returns the route, for
// the metrics.
asio::awaitable<metrics::Route> answer(const Server& server, const Lane& lane, Parser& parser,
                                       Incoming& in, Reply& reply, std::string& owned,
                                       BodyParts& body) {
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
    owned = co_await answerProbe(probe, server.draining, lane.ready, reply);
    body.middle = owned;
    co_return probe == Probe::kHealth ? metrics::Route::kHealthz : metrics::Route::kReadyz;
  }

  RouteMatch route = matchRoute(clean);
  if (route.kind == RouteMatch::Kind::kStatic && in.bodyTooLarge) {
    reply.result(bhttp::status::payload_too_large);
    reply.set(bhttp::field::content_type, kPlainTextType);
    body.middle = "413 request body too large\n";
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
      body.middle = file.treeBody;
    } else {
      owned = std::move(file.ownBody);
      body.middle = owned;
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
    page.deadline = in.bodyRead + kAnswerWriteTimeout;
    page.reserve = [held = in.reservation](std::size_t bytes) { return held->growTo(bytes); };
    if (in.bodyTooLarge) {
      page.bodyError = "http: request body too large";
    } else {
      page.body = std::move(request.body());
    }
    response = co_await lane.handler(std::move(page));
    in.delivery = std::move(response.delivery);
    body.head = response.bodyHead;
    body.tail = response.bodyTail;
  } else {
    response = noRouteReply();
  }
  applyResponse(reply, std::move(response), owned);
  body.middle = owned;
  co_return counted;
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
    if (!co_await readRequest(stream, buffer, parser, in, self, server.writer, reservation)) {
      co_return;
    }

    const auto& request = parser.get();
    const bool head = request.method() == bhttp::verb::head;
    Reply reply{bhttp::status::ok, request.version()};
    std::string owned;
    BodyParts body;
    const metrics::Route route = co_await answer(server, lane, parser, in, reply, owned, body);
    // During a drain, the request in progress is the connection's last.
    const bool keepAlive = request.keep_alive() && !in.bodyTooLarge && !server.draining;
    const BodyParts out = finish(reply, body, head, keepAlive);

    // The answer is written by the request's write deadline, but an answer that is ready late
    // still gets kLateAnswerTime rather than a silent close, and a page that carries a message
    // taken from the store gets a deadline of its own from now, which grows with its size: it must
    // reach its reader or go back.
    const auto now = std::chrono::steady_clock::now();
    auto writeDeadline = std::max(in.bodyRead + kAnswerWriteTimeout, now + kLateAnswerTime);
    if (in.delivery) writeDeadline = now + deliveryTime(out.size());
    // A reader that has closed its side would not see such a page: the kernel would take the
    // bytes and drop them. The page is then not written, and its message goes back.
    if (in.delivery && readerGone(stream)) {
      in.delivery.reset();
      log::print(
          "http: a message page was not written: its reader had left; the message goes back");
      self.cut = metrics::Cut::kReaderGone;
      co_return;
    }
    stream.expires_at(writeDeadline);
    const Written written = co_await server.writer.write(stream, reply, replyHead, out);
    const beast::error_code writeError = written.error;
    if (in.delivery) {
      // Delivered once the whole text is in the socket: the frame's tail may be cut, the text not.
      const std::size_t textEnd = out.head.size() + out.middle.size();
      if (!head && written.bodyWritten >= textEnd) {
        in.delivery->delivered();
      } else {
        log::print("http: a message page was cut after", written.bodyWritten, "of", out.size(),
                   "bytes (" + writeError.message() + "); the message goes back");
        self.cut = metrics::Cut::kPageCut;
      }
      in.delivery.reset();
    }
    if (lane.metrics) {
      lane.metrics->request(route, reply.result_int(),
                            std::chrono::steady_clock::now() - in.headersRead);
    }
    if (writeError == beast::error::timeout && !self.cut) self.cut = metrics::Cut::kWriteDeadline;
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

}  // namespace

bool readerGone(beast::tcp_stream& stream) {
  char byte;
  const ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool hasPendingInput(OpenConnection& connection) {
  if (connection.buffer && connection.buffer->size() > 0) return true;
  char byte;
  return ::recv(connection.stream->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

asio::awaitable<void> session(beast::tcp_stream stream, std::shared_ptr<Server> server,
                              std::size_t lane) {
  OpenConnection self{.stream = &stream, .buffer = nullptr, .betweenRequests = true, .cut = {}};
  Registration registration(*server, lane, self);
  co_await serveConnection(stream, *server, server->lanes[lane], self);
  beast::error_code ec;
  stream.socket().close(ec);
}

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

}  // namespace sablenote::http
