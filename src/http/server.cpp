// The listener and the lanes: serve() (see server.h) opens the listeners, starts the lanes'
// threads, accepts on the first lane and hands each connection to a lane in turn (see
// connection.h), and runs the drain that signals start, with its wait for the pending work. The
// metrics listener is in metrics_listener.cpp.
#include "http/server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/port.h"
#include "http/connection.h"
#include "http/metrics_listener.h"
#include "http/server_state.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace sablenote::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
// How often a drain that is over looks whether the pending work is done.
constexpr auto kPendingWorkPoll = 20ms;

// Accepts page connections until a drain closes the listener, handing each to the next lane; a
// lasting accept failure is stored in server->failure and stops every lane.
asio::awaitable<void> acceptLoop(std::shared_ptr<Server> server, std::string address) {
  auto backoff = kFirstAcceptBackoff;
  for (;;) {
    // Accepted on the first lane, so that a pending accept never holds another lane's socket.
    auto [ec, accepted] = co_await server->acceptor.async_accept(kTuple);
    if (ec && isTemporary(ec)) {
      log::print("http: Accept error:", ec.message() + ";", "retrying in",
                 std::to_string(backoff.count()) + "ms");
      asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
      co_await timer.async_wait(kTuple);
      backoff = std::min(backoff * 2, kMaxAcceptBackoff);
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

Server::Server(std::vector<Lane> lanes, const StaticTree& tree, ServeOptions options)
    : acceptor(*lanes.front().ctx),
      metricsAcceptor(*lanes.front().ctx),
      tree(tree),
      lanes(std::move(lanes)),
      options(std::move(options)),
      writer(this->options.securityHeaders),
      open(this->lanes.size()),
      signals(*this->lanes.front().ctx),
      drainTimer(*this->lanes.front().ctx),
      bodyBudget(this->options.maxBodyMemory),
      pendingTimer(*this->lanes.front().ctx) {}

void Server::stopAll() const {
  for (const Lane& lane : lanes) lane.ctx->stop();
}

void Server::drained() {
  if (stopping.exchange(true)) return;
  asio::post(*lanes.front().ctx, [this] { awaitPendingWork(Clock::now() + kPendingWorkLimit); });
}

void Server::awaitPendingWork(Clock::time_point until) {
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

bool isTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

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
