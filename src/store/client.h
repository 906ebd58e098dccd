// Client: an asynchronous Redis client with a bounded pool of plain TCP connections.
//
// A Client belongs to one io_context, run by one thread, and is not thread-safe: create it, use
// it and destroy it on that thread (or while the io_context runs nowhere). Any number of
// coroutines on that thread may send commands at once. Each command takes a turn (at most
// `maxInFlight` at once, waiting up to 4 s), then a connection (the most recently returned idle
// one, else a new one, prepared with "auth"/"select"), and is never retried. Every failure is an
// error value whose text is safe to log (it never holds an argument of the command or the
// password). Connections are opened lazily; destroying the Client closes the idle ones.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "store/reply_reader.h"

namespace sablenote::metrics {
class LaneMetrics;
}

namespace sablenote::store {

using namespace std::chrono_literals;

inline constexpr auto kConnectTimeout = 5s;       // resolving the host and connecting
inline constexpr auto kWriteTimeout = 3s;         // writing one command
inline constexpr auto kReadTimeout = 3s;          // reading one reply
inline constexpr auto kTurnWait = 4s;             // waiting for a free turn
inline constexpr auto kKeepAliveIdle = 300s;      // TCP keep-alive idle period
inline constexpr auto kIdleLimit = 5min;          // an idle connection this old is closed
inline constexpr auto kSweepPeriod = 1min;        // how often old idle connections are closed
inline constexpr std::size_t kTurnsPerLane = 10;  // the default turn count of one client

struct ClientOptions {
  std::string host = "127.0.0.1";
  std::int64_t port = 6379;
  std::string password;  // empty: no "auth"
  std::int64_t db = 0;   // above zero: "select" on each new connection
  // Commands in progress at once; 0 means kTurnsPerLane.
  std::size_t maxInFlight = 0;
  // Counts the commands, connections and turns; none: not counted. Must outlive the client.
  metrics::LaneMetrics* metrics = nullptr;
};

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
  // and a broken connection. A connection whose command failed is closed, never reused.
  boost::asio::awaitable<Result<Reply>> command(std::vector<std::string> args);

  // Sends `commands`, each as command() takes it, in one write on one connection and under one
  // turn, and returns their replies in the same order. The server runs them in that order, though
  // other clients' commands may run between them. An error reply to any of them fails the whole
  // (with the server's text), and so does any failure that fails command(); the connection is
  // then closed. Each command is counted as command() counts it.
  // REQUIRES: `commands` is not empty and none of them is empty.
  boost::asio::awaitable<Result<std::vector<Reply>>> pipeline(
      std::vector<std::vector<std::string>> commands);

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

}  // namespace sablenote::store
