// The HTTP/1.1 server: listener, one coroutine per connection, deadlines and limits.
//
// serve() listens on every local address at the port and runs one lane per io_context given: one
// thread each. New connections go to the lanes in turn and stay on theirs, so a connection, its
// handler and the store commands of its lane never change threads: no handoffs, no strands. Each
// connection is served in its own coroutine: read the request under the read deadline (its body
// under the body's deadlines), clean the path (301 when unclean), route it to the static tree or
// the page handler, write the reply under the write deadline. Framing is strict: an HTTP/1.1
// request without one valid Host, or any request with two Host fields or an invalid one, gets 400;
// a transfer coding other than a single "chunked" gets 501; both close the connection. A failing
// connection never affects the others.
// The paths that the classifier names probes (liveness: "ok"; readiness: the lane's check, "not
// ready: stopping" during a drain) are answered here for GET and HEAD, with Cache-Control:
// no-store.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "http/message.h"
#include "http/router.h"
#include "http/static_files.h"

namespace boost::asio {
class io_context;
}

namespace sablenote::metrics {
class LaneMetrics;
}

namespace sablenote::http {

// The request line and headers must arrive within this time from the start of reading them; it
// also bounds how long a kept-alive connection may stay idle.
inline constexpr std::chrono::seconds kRequestReadTimeout{5};
// A body must keep coming: each read within kBodyIdleTimeout, and, once kBodyGrace is over, at an
// average of kMinBodyRate bytes a second since its start (a 10 MiB body: within 165 s). A body
// that falls behind has its connection closed.
inline constexpr std::chrono::seconds kBodyIdleTimeout{5};
inline constexpr std::chrono::seconds kBodyGrace{5};
inline constexpr std::size_t kMinBodyRate = 64 * 1024;
// The reply must be written within this time from the end of reading the request body; handling
// the request counts against it.
inline constexpr std::chrono::seconds kAnswerWriteTimeout{5};
// How long a drain that is over still waits for the pending work (ServeOptions::pendingWork): the
// reply of a take written just before the drain (up to 30 s), then one try to put its message back
// (main.cpp checks that the store's limits fit in it).
inline constexpr std::chrono::seconds kPendingWorkLimit{50};
// The largest request line plus header block; a larger one gets 431 and the connection closes.
inline constexpr std::size_t kMaxHeaderSize = 8 * 1024;
// The bytes that request bodies may hold in memory at once, over all connections, by default.
inline constexpr std::size_t kDefaultBodyMemory = 256 * 1024 * 1024;

// Whether the lane can serve requests that need the store; the failure's text when not.
using ReadinessCheck = std::function<boost::asio::awaitable<Status>()>;

// One io_context, run by one thread, the page handler of the connections placed on it, the
// readiness check that the readiness probe asks (none: always ready), and the lane's metrics.
struct Lane {
  boost::asio::io_context* ctx;
  PageHandler handler;
  ReadinessCheck ready = {};
  metrics::LaneMetrics* metrics = nullptr;  // counts the lane's connections and requests; none: off
};

struct ServeOptions {
  // SIGTERM and SIGINT start a drain: the listener closes, idle connections close, requests in
  // progress finish and close their connections; a second signal ends the process at once with
  // status 1. Off: signals keep their default action.
  bool drainOnSignals = false;
  std::chrono::seconds shutdownTimeout{10};  // then the connections left are cut
  std::string appName{};                     // names the service in the drain's log lines
  // A second listener on this port (a number or a service name, as appPort) answers GET
  // "/metrics" with `scrape()`, in the Prometheus text format; any other path gets 404. Empty:
  // no such listener.
  std::string metricsPort{};
  std::function<std::string()> scrape{};
  // Added to every reply, replacing a header of the same name that the reply already has: built
  // once by the caller, so that no request formats any of it.
  std::vector<std::pair<std::string, std::string>> securityHeaders{};
  // The bytes that request bodies, and what page handlers make from them (Request::reserve), may
  // hold in memory at once. A body takes its bytes as they come, one step ahead. A request whose
  // declared body does not fit what is left, or whose body outgrows it on the way, gets 503 with
  // "Retry-After: 1" and its connection closes, before the rest of its body is read.
  std::size_t maxBodyMemory = kDefaultBodyMemory;
  // Work that must end before the process does, over all lanes (messages on their way back to
  // the store). Once a drain is over, serve() returns only when it gives 0, or after
  // kPendingWorkLimit. None: nothing to wait for.
  std::function<std::size_t()> pendingWork{};
  // Names the probes among the paths and labels the page routes in the metrics. None: no path is
  // a probe, and every page route is labelled "other".
  RouteClassifier classify{};
};

// Listens on ":" + appPort (a port number or a service name) and serves until listening or
// serving fails; returns that failure's text ("listen tcp :3000: Address already in use"). After
// a drain it returns nothing, having logged "<appName> stopped". It never returns otherwise,
// except when every lane's io_context is stopped from outside (tests), which gives the error
// "http: server stopped". The acceptor runs on the first lane. An exception
// that escapes the accept loop ends the process with status 1 (see log::ExitOnException).
// `publicTree`, the io_contexts and whatever the handlers refer to must outlive the call. A lane's
// io_context may carry other work (its store client's coroutines).
// REQUIRES: `lanes` is not empty.
std::optional<Error> serve(std::vector<Lane> lanes, const std::string& appPort,
                           const StaticTree& publicTree, ServeOptions options = {});

}  // namespace sablenote::http
