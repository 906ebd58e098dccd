// The metrics listener (see metrics_listener.h): its accept loop and its one-coroutine-per-
// connection session. It shares the request limits and the reply writer with the page listener,
// and nothing else. All of it runs on the first lane, whose thread also owns its acceptor.
#include "http/metrics_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <optional>
#include <utility>

#include "http/read_request.h"
#include "http/reply.h"
#include "http/router.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace sablenote::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One connection to the metrics listener, served until it closes, fails or asks to close.
asio::awaitable<void> metricsSession(beast::tcp_stream stream, std::shared_ptr<Server> server) {
  beast::flat_buffer buffer;
  std::string replyHead;  // one per connection, as for pages
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderSize);
    parser.body_limit(kMaxHeaderSize);
    stream.expires_after(kRequestReadTimeout);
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
    finish(reply, owned, head, request.keep_alive());
    stream.expires_after(kAnswerWriteTimeout);
    const Written written = co_await server->writer.write(stream, reply, replyHead);
    if (written.error || !request.keep_alive()) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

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

}  // namespace sablenote::http
