// Client: an asynchronous Redis client with a bounded pool of plain TCP connections per server.
//
// A Client belongs to one io_context, run by one thread, and is not thread-safe: create it, use
// it and destroy it on that thread (or while the io_context runs nowhere). Any number of
// coroutines on that thread may send commands at once. Each command takes a turn (at most
// `maxInFlight` at once, waiting up to 4 s), then a place on a connection: the commands that become
// ready in the same turn of the event loop go out in one write on one connection (the most
// recently returned idle one, else a new one, prepared with "auth"/"select"), and their replies
// are matched to them in order (pool.h). A failure of that connection fails each of them with
// the same text; a command whose deadline passes gives up alone, and the connection goes on.
// A command followed by "wait" has a connection of its own. Against one server a command is
// never retried. Against a Redis Cluster (`clusterNodes` set) the client routes by the slot map,
// keeps one pool per master, follows MOVED and ASK, and retries a command only when it certainly
// did not run (or when running it twice does no harm). Behind Redis Sentinel (`sentinels` set) it
// sends to the master the sentinels name, follows it through a failover and retries by the same
// rule. The slot map and the master come from a Routing (routing.h), one per process, which the
// clients of every lane share; only the pools are the client's own. Every
// failure is an error value whose text is safe to log (it never holds an argument of the command
// or the password). Connections are opened lazily; destroying the Client closes the idle ones.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "store/format.h"
#include "store/reply_reader.h"

namespace sablenote::metrics {
class LaneMetrics;
}

namespace sablenote::store {

class Routing;  // store/routing.h

using namespace std::chrono_literals;

inline constexpr auto kConnectTimeout = 5s;       // resolving the host and connecting
inline constexpr auto kRedisWriteTimeout = 3s;    // writing one command
inline constexpr auto kRedisReadTimeout = 3s;     // reading one reply
inline constexpr auto kTurnWait = 4s;             // waiting for a free turn
inline constexpr auto kKeepAliveIdle = 300s;      // TCP keep-alive idle period
inline constexpr auto kIdleLimit = 5min;          // an idle connection this old is closed
inline constexpr auto kSweepPeriod = 1min;        // how often old idle connections are closed
inline constexpr std::size_t kTurnsPerLane = 10;  // the default turn count of one client
inline constexpr auto kWaitTimeout = 1000ms;      // the timeout sent with "wait"
inline constexpr std::int64_t kMaxWaitReplicas = 16;
// How long the reply of a command that takes ("getdel") is waited for once it is written, however
// late that is for its caller: a server that stalls runs it when it resumes, and giving up would
// lose what it took. Only a connection that breaks, or this, ends the wait.
inline constexpr auto kTakenReplyLimit = 30s;

using Clock = std::chrono::steady_clock;
// A call's deadline when it has none of its own: each step is bounded by its limit above alone.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

struct ClientOptions {
  std::string host = "127.0.0.1";
  std::int64_t port = 6379;
  std::string password{};  // empty: no "auth"
  std::int64_t db = 0;     // above zero: "select" on each new connection
  // Commands in progress at once; 0 means kTurnsPerLane.
  std::size_t maxInFlight = 0;
  // Counts the commands, connections and turns; none: not counted. Must outlive the client.
  metrics::LaneMetrics* metrics = nullptr;
  // "host:port" seed nodes of a Redis Cluster. Not empty: cluster mode, where `host`, `port` and
  // `db` are unused and `password` authenticates to every node.
  std::vector<std::string> clusterNodes{};
  // The replicas that must hold a change before the store relies on it (see commandThenWait).
  std::int64_t waitReplicas = 0;
  // "host:port" of the sentinels that watch the master named `sentinelMaster`. Not empty: the
  // master's address comes from them (`host` and `port` are unused); `password` and `db` apply
  // to the master, `sentinelPassword` (empty: no "auth") to the sentinels.
  std::vector<std::string> sentinels{};
  std::string sentinelMaster = "mymaster";
  std::string sentinelPassword{};
  // Each new connection also asks "role", in the same write as "auth" and "select", and is
  // refused ("redis: <host:port> is not a master") unless the server answers that it is a master.
  bool requireMaster = false;
  // In cluster and sentinel modes: the process's routing state, shared with the other lanes'
  // clients (Routing::make with these options). None: the client makes one of its own, kept on
  // its executor and stopped with it.
  std::shared_ptr<Routing> routing = nullptr;
};

// When "wait <replicas> <kWaitTimeout>" follows a command on its connection.
enum class WaitAfter {
  kNever,
  kAlways,  // in the same write as the command
};

// A reply, and the count that "wait" answered (-1 when no "wait" was sent).
struct WaitedReply {
  Reply reply;
  long long replicas = -1;
};

// How one command of a pipeline ended.
struct Outcome {
  enum class Kind {
    kReplied,     // `reply` holds its reply (an error reply is a reply)
    kNotSent,     // it certainly did not run: `error` says why
    kMayHaveRun,  // written, or perhaps written, but no reply came: `error` says why
  };
  Kind kind = Kind::kNotSent;
  Reply reply;
  Error error;
};

// The redirections that a cluster-mode client followed since it was made.
struct Redirects {
  std::uint64_t moved = 0;
  std::uint64_t ask = 0;
};

class Pool;  // store/pool.h: one server's connections

class Client {
 public:
  // Records the options; opens no connection and sends nothing.
  Client(boost::asio::any_io_executor executor, ClientOptions options);
  // Closes the idle connections and stops the idle sweep. Commands still in progress finish and
  // close their connections.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command (the command word in lower case, then its arguments, each sent byte for
  // byte) and returns its reply. An error reply is a failure carrying the server's text; so are an
  // unreachable server, a deadline, no turn within kTurnWait ("redis: connection pool timeout")
  // and a broken connection. A connection whose command failed is closed, never reused, but for
  // a deadline: the command's late reply is then read and dropped, and the connection serves the
  // commands behind it. Nothing is sent once `deadline` has passed, and no step waits past it, but
  // for the reply of a command that takes (see kTakenReplyLimit). A deadline is a failure of
  // cause kDeadline.
  boost::asio::awaitable<Result<Reply>> command(std::vector<std::string> args,
                                                Clock::time_point deadline = kNoDeadline);

  // Sends `commands`, each as command() takes it, together in one write on one connection (beside
  // the other commands ready in the same turn, unless one of them is "wait" or takes) and under
  // one turn, and tells how each ended, in the same order: the replies read before a failure are
  // kept. The server runs them in that order, though other clients' commands may run between
  // them. In cluster and sentinel modes they go one after another, and the first failure or
  // error reply leaves the later ones not sent. Each command is counted as command() counts it.
  // REQUIRES: `commands` is not empty and none of them is empty.
  boost::asio::awaitable<std::vector<Outcome>> pipeline(
      std::vector<std::vector<std::string>> commands, Clock::time_point deadline = kNoDeadline);

  // As command, then "wait waitReplicas() 1000" as `when` says, when waitReplicas() is above zero
  // (otherwise no "wait" is sent). A failed "wait" counts as no replica.
  boost::asio::awaitable<Result<WaitedReply>> commandThenWait(
      std::vector<std::string> args, WaitAfter when, Clock::time_point deadline = kNoDeadline);

  std::int64_t waitReplicas() const { return waitReplicas_; }

  // Cluster mode: keys of different slots may live on different masters, so no one command (a
  // script) may name two keys that do not share a slot.
  bool clustered() const { return clustered_; }

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Work that must end before the process does (a message being put back): the client counts it
  // from hold() until the Hold is destroyed, which may be after the client. pending() may be read
  // from any thread.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
      count_->fetch_add(1);
    }
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (count_) count_->fetch_sub(1);
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };
  Hold hold() { return Hold(pending_); }
  std::size_t pending() const { return pending_->load(); }

  // Zero in single-server mode.
  Redirects redirects() const;

 private:
  struct Routed;         // store/routed.h: cluster and Sentinel modes
  class RoutePolicy;     // store/routed.h
  class ClusterPolicy;   // store/cluster_policy.h
  class SentinelPolicy;  // store/sentinel_policy.h

  // One try against this client's own server. `notRun` is true only when the command certainly
  // did not run: no turn, no connection, or the connection broke before the command was written.
  struct Attempt {
    Result<WaitedReply> result;
    bool notRun = false;
  };
  // A try that failed before anything was sent: its command certainly did not run.
  static Attempt notSent(Error failure);
  // Single-server mode: closes the idle connections; from now on a connection whose
  // command ends is closed, not kept.
  void closeConnections();

  // REQUIRES: single-server mode. `asking`: "asking" goes first, in the same write.
  boost::asio::awaitable<Attempt> attempt(std::vector<std::string> args, WaitAfter when,
                                          bool asking, Clock::time_point deadline = kNoDeadline);

  boost::asio::any_io_executor executor_;
  std::int64_t waitReplicas_;
  std::shared_ptr<std::atomic<std::size_t>> pending_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<Pool> pool_;           // single-server mode
  std::shared_ptr<Routed> routed_;       // cluster mode, or behind Redis Sentinel
  bool clustered_ = false;               // cluster mode
  std::shared_ptr<Routing> ownRouting_;  // made by this client, as no routing was given
};

}  // namespace sablenote::store
