// Pool: one server's connections for one lane's client (inside the store library only): the turns,
// the idle connections and their sweep, and the exchanges that commands make on a connection.
//
// A Pool belongs to one executor's thread and locks nothing. A command takes a turn, then joins
// the batch that the commands ready in the same turn of the event loop gather on one connection;
// the batch goes out in one write, and its replies are matched to its exchanges in order. Each
// exchange is in one state (ExchangeState), changed in one place (Exchange::enter). A caller whose
// deadline passes stops waiting alone (a deadline failure: written, it may have run); its replies
// are read and dropped when they come, by the next exchange that waits on the connection, which
// goes on serving the others. A connection is closed when it breaks; when nothing comes on it
// within kRedisReadTimeout while something waits on it (kTakenReplyLimit for commands that take);
// when nobody waits on it any more and more than kMaxDroppedReplies replies are owed to nobody
// (fewer are drained); and when a caller is cancelled, or its coroutine destroyed, before its
// replies are in: the exchanges after it fail (a batch not yet written is void), so that nobody
// ever reads a reply meant for another. A connection that gave an error reply is closed once its
// exchanges are done.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/client.h"
#include "store/connection.h"

namespace sablenote::store {

// The replies that a connection may still owe to callers that stopped waiting, once nobody else
// waits on it: up to this many are read and dropped before it goes back to the idle ones; more,
// and it is closed.
inline constexpr std::size_t kMaxDroppedReplies = 8;

// Where one exchange stands. Exchange::enter makes every change, by this table:
//   kQueued  -> kWritten | kFailed | kAbandoned
//   kWritten -> kReplied | kFailed | kAbandoned
// kReplied and kFailed wake the exchange's caller; kAbandoned is its caller's own step. The last
// three are final; an abandoned exchange stays on its connection until its replies are read and
// dropped, or the connection fails.
enum class ExchangeState {
  kQueued,     // its requests are in the batch, not (all) written yet
  kWritten,    // the batch was written: its replies are awaited
  kReplied,    // all its replies are in
  kFailed,     // the connection failed, or was cut, before all its replies were in
  kAbandoned,  // its caller stopped waiting (its deadline passed): its replies are dropped
};

// One group of requests on a connection, in the batch of the commands that became ready in the
// same turn of the event loop. Shared by its caller's coroutine and the connection's line, so
// that it outlives a caller that stops waiting.
struct Exchange {
  explicit Exchange(const boost::asio::any_io_executor& executor) : wake(executor) {}

  // Moves to `next` when the table above allows it (and returns true); otherwise changes nothing.
  bool enter(ExchangeState next);
  // Still waited for by its caller.
  bool live() const { return state == ExchangeState::kQueued || state == ExchangeState::kWritten; }

  ExchangeState state = ExchangeState::kQueued;
  std::size_t expected = 0;  // replies
  std::size_t received = 0;  // replies read for it, kept or dropped
  std::size_t end = 0;       // its requests ran once the batch was written up to this offset
  // Its caller waits for it until then, but for a patient exchange (one holding a command that
  // takes, on a connection of patient exchanges only), which waits for as long as its connection
  // lives.
  Clock::time_point deadline = Clock::time_point::max();
  bool patient = false;
  std::vector<Reply> replies;  // those read so far, kept when a later one fails
  std::optional<Error> failure;
  bool notRun = false;             // with a failure: its requests were certainly not all written
  boost::asio::steady_timer wake;  // cancelled when it is done or its turn to read comes
};

// A connection of the pool and the exchanges on it, in the order of their requests.
struct Line {
  explicit Line(ConnectionPtr link) : link(std::move(link)) {}

  // The first exchange whose caller still waits: it reads the replies for the front of the line
  // (its own, or those of exchanges given up on before it). None when only those are left.
  Exchange* reader() const;
  // The batch was written: its exchanges now wait for their replies.
  void written();
  // Gives `reply` to the exchange at the front (dropped if its caller stopped waiting), and takes
  // that exchange off the line once all its replies are in.
  void receive(Reply reply);
  // Replies still owed to exchanges whose callers stopped waiting.
  std::size_t owedToNobody() const;
  // Ends every exchange with `failure` and closes the connection for good. `sent`: the bytes of
  // the batch that were written; an exchange whose requests end beyond it did not run.
  void fail(const Error& failure, std::size_t sent = std::numeric_limits<std::size_t>::max());
  // Ends the exchanges from `at` on with `failure`; takes no new ones. Those before `at` are still
  // read, and the connection is closed after them.
  void failFrom(std::deque<std::shared_ptr<Exchange>>::iterator at, const Error& failure,
                std::size_t sent = std::numeric_limits<std::size_t>::max());
  void close();

  ConnectionPtr link;
  std::string batch;                            // the requests gathered for the next write
  std::deque<std::shared_ptr<Exchange>> queue;  // the exchanges of the batch, in order
  bool retiring = false;         // an error reply came: closed once its exchanges are done
  bool broken = false;           // failed: takes no new exchange
  bool writing = false;          // the batch is being written
  Clock::time_point returnedAt;  // when it last became idle
  Clock::time_point heardAt;     // the end of its write, or its last reply
};

using LinePtr = std::shared_ptr<Line>;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Records the options (single-server mode); opens nothing.
  Pool(boost::asio::any_io_executor executor, ClientOptions options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // How one command went: `notRun` only when it certainly did not run (no turn, no connection, or
  // the connection broke before the command was written).
  struct Sent {
    Result<WaitedReply> result;
    bool notRun = false;
  };

  // One command: a turn, then the request written and the reply read; "asking" before it and
  // "wait" after it as asked. Without "wait" the command shares its connection and its write with
  // the others ready in the same turn; a command that takes (command.h) is waited for patiently,
  // and shares only with others that take. With "wait" it has a connection of its own: the server
  // holds back every later command on a connection while a "wait" is pending, for up to
  // kWaitTimeout, and the commands queued behind it would pay that. Nothing is sent once
  // `deadline` has passed. Once the command's reply is in, the "wait" after it cannot fail it: a
  // failed "wait" counts as no replica. Counted in the metrics, if any.
  boost::asio::awaitable<Sent> send(std::vector<std::string> args, WaitAfter when, bool asking,
                                    Clock::time_point deadline);

  // Client::pipeline in single-server mode: the commands under one turn, together in the batch of
  // one connection, in their order.
  boost::asio::awaitable<std::vector<Outcome>> pipeline(
      std::vector<std::vector<std::string>> commands, Clock::time_point deadline);

  // Closes the idle connections and stops the sweep; from now on a connection whose commands end
  // is closed, not kept. Once: a client stopped, then destroyed, stops its pool twice.
  void stop();

 private:
  class Turn;
  struct Waiter;
  struct Leave;

  // How a group of requests went on a connection: the replies read, in order (all of them, unless
  // `failure` ended it early: those read before it are kept).
  struct Exchanged {
    std::vector<Reply> replies;
    std::optional<Error> failure;
    bool notRun = false;  // with a failure: the requests were certainly not all written
  };

  // How one group of requests goes out (see exchange).
  struct Sending {
    Clock::time_point deadline = Clock::time_point::max();
    // The requests take a connection of their own, which no other request joins.
    bool alone = false;
    // Replies are waited for kTakenReplyLimit, whatever `deadline`; the requests share a batch
    // only with other patient ones.
    bool patient = false;
    // How many bytes of the requests must be written for them to count as run (a "wait" after a
    // command does not count); all of them by default.
    std::size_t ranOnceWritten = std::string_view::npos;
  };

  boost::asio::awaitable<bool> acquireTurn(Clock::time_point deadline);
  void releaseTurn();
  LinePtr takeIdle();
  void giveBack(LinePtr line);
  static boost::asio::awaitable<void> sweep(std::shared_ptr<Pool> pool);
  boost::asio::awaitable<Result<LinePtr>> open(Clock::time_point deadline);

  // Sends `requests` (`expected` replies, formatted) under the caller's turn and returns their
  // replies; an error reply is among them, not a failure (see the contract above).
  boost::asio::awaitable<Exchanged> exchange(std::string_view requests, std::size_t expected,
                                             Sending how);
  // After the exchange that read for `line` left it (served, or given up on): the next one that
  // waits reads; with none, the line goes back to the idle ones, is drained, or is closed.
  void settle(const LinePtr& line);
  // Reads and drops the replies owed to nobody, then settles the line.
  static boost::asio::awaitable<void> drain(std::shared_ptr<Pool> pool, LinePtr line);
  // The caller of `mine` stops waiting at its deadline.
  void giveUp(const LinePtr& line, Exchange& mine);

  const boost::asio::any_io_executor executor_;
  const ClientOptions options_;
  const Endpoint endpoint_;  // where new connections go, and how they are prepared

  std::size_t freeTurns_;
  std::list<Waiter*> waiters_;  // the oldest first

  std::vector<LinePtr> idle_;  // the most recently returned last
  LinePtr gathering_;          // the line whose batch is still open to new requests
  LinePtr gatheringPatient_;   // the same, for patient exchanges
  bool stopped_ = false;
  bool sweeping_ = false;
  boost::asio::steady_timer sweepTimer_;
};

}  // namespace sablenote::store
