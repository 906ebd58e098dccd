// What one serve() call shares between its listeners, its lanes and their connections, inside
// the HTTP library only.
//
// Thread rules: the acceptors, the signals, the timers and `nextLane` belong to the first lane's
// thread; `open[i]` to lane i's thread; the atomics are read anywhere; the rest is set before the
// lanes run and then only read. The Server lives in a shared_ptr held by every coroutine it spawns.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <set>
#include <vector>

#include "common/result.h"
#include "http/body_budget.h"
#include "http/reply.h"
#include "http/server.h"
#include "http/static_files.h"
#include "metrics/metrics.h"

namespace sablenote::http {

// Back-off when accepting fails for lack of resources (too many open files...).
inline constexpr std::chrono::milliseconds kFirstAcceptBackoff{5};
inline constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

// One open connection, as its lane sees it: what a drain needs to tell an idle connection (closed
// at once) from one in the middle of a request (left to finish).
struct OpenConnection {
  boost::beast::tcp_stream* stream;
  const boost::beast::flat_buffer* buffer;  // bytes of the next request already read
  bool betweenRequests = true;              // waiting for the next request's first byte
  std::optional<metrics::Cut> cut;          // why the server ended it early, if it did
};

struct Server {
  Server(std::vector<Lane> lanes, const StaticTree& tree, ServeOptions options);
  boost::asio::ip::tcp::acceptor acceptor;  // runs on the first lane's io_context
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v6();  // the listener's
  boost::asio::ip::tcp::acceptor metricsAcceptor;  // the same, when a metrics port is set
  const StaticTree& tree;
  const std::vector<Lane> lanes;
  const ServeOptions options;
  const ReplyWriter writer;      // every answer goes out through it
  std::size_t nextLane = 0;      // the accept loop's round-robin; only it touches this
  std::optional<Error> failure;  // written by an accept loop just before it stops the contexts

  // Each lane's open connections, touched only on that lane's thread.
  std::vector<std::set<OpenConnection*>> open;
  std::atomic<std::size_t> connections{0};  // open connections over all lanes
  std::atomic<bool> draining{false};
  std::atomic<bool> stopping{false};
  boost::asio::signal_set signals;         // on the first lane
  boost::asio::steady_timer drainTimer;    // on the first lane: the shutdown timeout
  BodyBudget bodyBudget;                   // the request bodies in memory, over all lanes
  boost::asio::steady_timer pendingTimer;  // on the first lane: polls the pending work
  bool pendingLogged = false;              // touched on the first lane only

  void stopAll() const;
  // Ends serve() after a drain, once, when the pending work is done (or after kPendingWorkLimit):
  // a message on its way back to the store must get there. Any thread.
  void drained();

 private:
  void awaitPendingWork(std::chrono::steady_clock::time_point until);
};

// Accept errors that pass (a lack of descriptors or memory): the accept loop waits and retries.
bool isTemporary(const boost::system::error_code& ec);

// The completion of a connection's coroutine: an exception (from a page handler, say) ends that
// connection only, and is logged; the server goes on.
void connectionEnded(std::exception_ptr failure);

}  // namespace sablenote::http
