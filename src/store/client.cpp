#include "store/client.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <limits>
#include <list>
#include <optional>
#include <utility>

#include "log/log.h"
#include "metrics/metrics.h"
#include "store/cluster.h"
#include "store/command.h"
#include "store/connection.h"
#include "store/routing.h"
#include "store/sentinel.h"

namespace sablenote::store {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kPoolTimeout = "redis: connection pool timeout";
constexpr std::string_view kAbandoned = "redis: an exchange was abandoned on its connection";
// The most exchanges that one write may carry on one connection. The turn count bounds them first
// with the default settings; this bounds a lane given more turns.
constexpr std::size_t kMaxShared = 32;
// The room that a connection's write buffer keeps between writes; a larger one is given back.
constexpr std::size_t kKeptBatch = 64 * 1024;

// --- hiredis, wrapped once: the command formatter (the reply parser is ReplyReader) ---

struct CommandFree {
  void operator()(char* command) const { redisFreeCommand(command); }
};

}  // namespace

Result<std::string> formatCommand(const std::vector<std::string>& args) {
  if (args.empty()) return Error{"redis: empty command"};
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* raw = nullptr;
  int length =
      redisFormatCommandArgv(&raw, static_cast<int>(args.size()), argv.data(), lengths.data());
  std::unique_ptr<char, CommandFree> formatted(raw);
  if (length < 0 || !formatted) return Error{"redis: cannot format the command"};
  return std::string(formatted.get(), static_cast<std::size_t>(length));
}

// --- the pool ---

// One lane's pool: the turns, the idle connections and the sweep that closes old ones. Everything
// here runs on the executor's one thread, so nothing is locked.
struct Client::Pool : std::enable_shared_from_this<Pool> {
  Pool(asio::any_io_executor ex, ClientOptions opts)
      : executor(std::move(ex)),
        options(std::move(opts)),
        endpoint{
            .host = options.host,
            .port = options.port,
            .password = options.password,
            .db = options.db,
            .requireMaster = options.requireMaster,
            .what = "redis: connect " + options.host + ":" + std::to_string(options.port) + ": "},
        freeTurns(options.maxInFlight > 0 ? options.maxInFlight : kTurnsPerLane),
        sweepTimer(executor) {}

  // A command waiting for a turn. releaseTurn hands the turn over by setting `granted` and
  // waking the timer; a timer that fires first means the wait timed out.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  // Takes a turn, waiting up to kTurnWait for one, and not past `deadline`; false when none came
  // in time. Waiters are served first come, first served.
  asio::awaitable<bool> acquireTurn(Clock::time_point deadline = Clock::time_point::max()) {
    if (freeTurns > 0) {
      --freeTurns;
      co_return true;
    }
    Waiter waiter(executor);
    waiter.timer.expires_at(within(kTurnWait, deadline));
    auto queued = waiters.insert(waiters.end(), &waiter);
    // Leaves the queue however the wait ends, the coroutine's destruction included.
    struct Dequeue {
      Pool& pool;
      Waiter& waiter;
      std::list<Waiter*>::iterator at;
      ~Dequeue() {
        if (!waiter.granted) pool.waiters.erase(at);
      }
    } dequeue{*this, waiter, queued};
    co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return waiter.granted;
  }

  // Gives a turn back: to the longest waiter if there is one, else to the free count.
  void releaseTurn() {
    if (waiters.empty()) {
      ++freeTurns;
      return;
    }
    Waiter* next = waiters.front();
    waiters.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

  // Gives the turn back when the command ends, however it ends.
  class Turn {
   public:
    explicit Turn(Pool& pool) : pool_(pool) {
      if (pool_.options.metrics) pool_.options.metrics->turnTaken();
    }
    ~Turn() {
      if (pool_.options.metrics) pool_.options.metrics->turnReleased();
      pool_.releaseTurn();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Pool& pool_;
  };

  // The most recently returned idle connection that is still usable, or nothing. Connections idle
  // for kIdleLimit or more, and those the server closed meanwhile, are closed on the way.
  ConnectionPtr takeIdle() {
    while (!idle.empty()) {
      ConnectionPtr connection = std::move(idle.back());
      idle.pop_back();
      if (Clock::now() - connection->returnedAt < kIdleLimit && connection->healthy()) {
        return connection;
      }
    }
    return nullptr;
  }

  void giveBack(ConnectionPtr connection) {
    if (stopped) return;  // `connection` closes on the way out
    connection->returnedAt = Clock::now();
    idle.push_back(std::move(connection));
    if (!sweeping) {
      sweeping = true;
      asio::co_spawn(executor, sweep(shared_from_this()),
                     log::ExitOnException{"redis: idle sweep failed"});
    }
  }

  // Once a minute, closes the connections idle for kIdleLimit or more (the oldest are at the
  // front), until the client is destroyed.
  static asio::awaitable<void> sweep(std::shared_ptr<Pool> pool) {
    for (;;) {
      pool->sweepTimer.expires_after(kSweepPeriod);
      co_await pool->sweepTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (pool->stopped) co_return;
      const auto limit = Clock::now() - kIdleLimit;
      auto end = pool->idle.begin();
      while (end != pool->idle.end() && (*end)->returnedAt <= limit) ++end;
      pool->idle.erase(pool->idle.begin(), end);
    }
  }

  // Once: a client stopped, then destroyed, stops its pool twice.
  void stop() {
    if (stopped) return;
    stopped = true;
    gathering = nullptr;
    gatheringPatient = nullptr;
    idle.clear();
    sweepTimer.cancel();
  }

  // A new connection to the server, prepared as configured, counted in the metrics.
  asio::awaitable<Result<ConnectionPtr>> open(Clock::time_point deadline) {
    auto opened = co_await openConnection(executor, endpoint, deadline);
    if (opened && options.metrics) {
      (*opened)->counts = options.metrics;
      (*opened)->counts->storeConnectionOpened();
    }
    co_return opened;
  }

  // How a group of requests went on a connection: the replies read, in order (all `expected` of
  // them, unless `failure` ended it early: those read before it are kept).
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
    // Each reply is waited for kTakenReplyLimit, whatever `deadline`; the requests share a batch
    // only with other patient ones.
    bool patient = false;
    // How many bytes of the requests must be written for them to count as run (a "wait" after a
    // command does not count); all of them by default.
    std::size_t ranOnceWritten = std::string_view::npos;
  };

  // Sends `requests` (`expected` of them, formatted) under the caller's turn and returns their
  // replies; an error reply is among them, not a failure. The requests join the batch that the
  // commands ready in this turn of the event loop gather on one connection, or start one on an
  // idle or new connection; the first exchange of a batch writes it once the others have joined.
  // The replies come back in order: the oldest exchange still waiting reads, each reply within
  // kRedisReadTimeout and by its deadline, and wakes the next one. A failure on the connection ends
  // every exchange on it with the same text and closes it; `notRun` tells which of them did not
  // run. An exchange that leaves the queue unfinished (its coroutine destroyed) ends the exchanges
  // after it the same way: nobody ever reads a reply that was meant for another. A connection that
  // gave an error reply takes no new batch.
  asio::awaitable<Exchanged> exchange(std::string_view requests, std::size_t expected,
                                      Sending how) {
    ConnectionPtr connection;
    bool first = false;
    // Patient exchanges share batches with their own kind only: a reply that is waited for
    // patiently must not make an impatient one wait, nor be lost when an impatient one gives up.
    ConnectionPtr& joinable = how.patient ? gatheringPatient : gathering;
    if (!how.alone && joinable && !joinable->broken && joinable->queue.size() < kMaxShared) {
      connection = joinable;
    } else {
      connection = takeIdle();
      if (!connection) {
        auto opened = co_await open(how.deadline);
        if (!opened) co_return Exchanged{.replies = {}, .failure = opened.error(), .notRun = true};
        connection = std::move(*opened);
      }
      first = true;
      if (!how.alone) joinable = connection;
    }
    Exchange mine(executor);
    mine.expected = expected;
    mine.deadline = how.deadline;
    mine.patient = how.patient;
    mine.end = connection->batch.size() + std::min(how.ranOnceWritten, requests.size());
    connection->batch.append(requests);
    connection->queue.push_back(&mine);
    // However the exchange ends, it leaves the queue; unfinished (its coroutine destroyed, or its
    // caller cancelled it), it fails the connection.
    struct Abandon {
      Pool& pool;
      Connection& connection;
      Exchange& mine;
      ~Abandon() { now(); }
      void now() {
        if (mine.done) return;
        if (pool.gathering.get() == &connection) pool.gathering = nullptr;
        if (pool.gatheringPatient.get() == &connection) pool.gatheringPatient = nullptr;
        const Error abandoned = failure(Error::Cause::kBroken, std::string(kAbandoned));
        if (!connection.batch.empty()) {
          // The batch is not written yet (none of it ran), or is being written: it is void.
          connection.fail(abandoned,
                          connection.writing ? std::numeric_limits<std::size_t>::max() : 0);
          return;
        }
        connection.failFrom(std::find(connection.queue.begin(), connection.queue.end(), &mine),
                            abandoned);
      }
    } abandon{*this, *connection, mine};

    if (first) {
      // The commands that are ready in this turn of the event loop join the batch meanwhile.
      if (!how.alone) co_await asio::post(executor, asio::use_awaitable);
      if (joinable == connection) joinable = nullptr;
      std::size_t sent = 0;
      connection->writing = true;
      auto written = co_await connection->write(connection->batch, how.deadline, &sent);
      connection->writing = false;
      connection->batch.clear();
      // A connection outlives its commands: it keeps no room made for a large one.
      if (connection->batch.capacity() > kKeptBatch) std::string().swap(connection->batch);
      if (!written) connection->fail(written.error(), sent);
    }
    while (!mine.done) {
      if (connection->queue.front() != &mine) {
        mine.wake.expires_at(Clock::time_point::max());
        co_await mine.wake.async_wait(asio::as_tuple(asio::use_awaitable));
        auto state = co_await asio::this_coro::cancellation_state;
        if (!mine.done && state.cancelled() != asio::cancellation_type::none) abandon.now();
        continue;
      }
      const auto replyDeadline =
          mine.patient ? Clock::now() + kTakenReplyLimit : within(kRedisReadTimeout, mine.deadline);
      auto reply = co_await connection->readReply(replyDeadline);
      if (!reply) {
        connection->fail(reply.error());
        break;
      }
      if (reply->kind == Reply::Kind::kError) connection->retiring = true;
      mine.replies.push_back(std::move(*reply));
      if (mine.replies.size() < mine.expected) continue;
      mine.done = true;
      connection->queue.pop_front();
      if (!connection->queue.empty()) {
        connection->queue.front()->wake.cancel();
      } else if (!connection->retiring) {
        giveBack(connection);
      } else if (connection->broken) {
        error_code ignored;
        connection->socket.close(ignored);
      }
    }
    co_return Exchanged{.replies = std::move(mine.replies),
                        .failure = std::move(mine.failure),
                        .notRun = mine.notRun};
  }

  // One command: a turn, then the request written and the reply read; "asking" before it and
  // "wait" after it as asked (see Client::Attempt). Without "wait" the command shares its
  // connection and its write with the others ready in the same turn (see exchange); a command that
  // takes (command.h) is waited for patiently, and shares only with others that take. With "wait"
  // it has a connection of its own: the server holds back every later command on a connection
  // while a "wait" is pending, for up to kWaitTimeout, and the commands queued behind it would pay
  // that. Nothing is sent once `deadline` has passed. Once the command's reply is in, the "wait"
  // after it cannot fail it: a failed "wait" counts as no replica.
  asio::awaitable<Attempt> run(std::vector<std::string> args, WaitAfter when, bool asking,
                               Clock::time_point deadline) {
    auto request = formatCommand(args);
    if (!request) co_return Attempt{request.error(), true};
    const CommandTraits& traits = traitsOf(args);
    const bool waits = when == WaitAfter::kAlways && options.waitReplicas > 0;
    // Moved, not copied, when alone: a large value is held here once less.
    std::string bytes = asking ? "*1\r\n$6\r\nasking\r\n" + *request : std::move(*request);
    const std::size_t commandEnd = bytes.size();  // the command ran only if all of this was sent
    if (waits) {
      auto waitRequest = formatCommand(
          {"wait", std::to_string(options.waitReplicas), std::to_string(kWaitTimeout.count())});
      if (!waitRequest) co_return Attempt{waitRequest.error(), true};
      bytes += *waitRequest;
    }

    if (Clock::now() >= deadline) co_return Attempt{deadlinePassed("redis: "), true};
    if (!co_await acquireTurn(deadline)) {
      if (Clock::now() >= deadline) co_return Attempt{deadlinePassed("redis: "), true};
      co_return Attempt{failure(Error::Cause::kPoolTimeout, std::string(kPoolTimeout)), true};
    }
    Turn turn(*this);
    const std::size_t commandReply = asking ? 1 : 0;
    auto exchanged = co_await exchange(bytes, commandReply + (waits ? 2 : 1),
                                       {.deadline = deadline,
                                        .alone = waits,
                                        .patient = traits.takes,
                                        .ranOnceWritten = commandEnd});
    std::vector<Reply>& replies = exchanged.replies;
    if (replies.size() <= commandReply) {
      co_return Attempt{std::move(*exchanged.failure), exchanged.notRun};
    }
    // An error reply to "asking" or to the command fails it.
    for (std::size_t i = 0; i <= commandReply; ++i) {
      if (replies[i].kind == Reply::Kind::kError)
        co_return Attempt{failure(Error::Cause::kReply, std::move(replies[i].text))};
    }
    WaitedReply done{.reply = std::move(replies[commandReply])};
    if (waits) {
      const bool counted =
          replies.size() > commandReply + 1 && replies.back().kind == Reply::Kind::kInteger;
      done.replicas = counted ? replies.back().integer : 0;
      if (exchanged.failure) log::print("redis: wait:", exchanged.failure->text);
    }
    co_return Attempt{std::move(done)};
  }

  const asio::any_io_executor executor;
  const ClientOptions options;
  const Endpoint endpoint;  // where new connections go, and how they are prepared

  std::size_t freeTurns;
  std::list<Waiter*> waiters;  // the oldest first

  std::vector<ConnectionPtr> idle;  // the most recently returned last
  ConnectionPtr gathering;          // the connection whose batch is still open to new requests
  ConnectionPtr gatheringPatient;   // the same, for patient exchanges
  bool stopped = false;
  bool sweeping = false;
  asio::steady_timer sweepTimer;
};

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : executor_(executor), waitReplicas_(options.waitReplicas) {
  std::shared_ptr<Routing> routing = options.routing;
  if (!routing) {
    ownRouting_ = Routing::make(executor, options);
    routing = ownRouting_;
  }
  if (!options.clusterNodes.empty()) {
    cluster_ = std::make_shared<Cluster>(std::move(executor), std::move(options), routing);
  } else if (!options.sentinels.empty()) {
    sentinel_ = std::make_shared<Sentinel>(std::move(executor), std::move(options), routing);
  } else {
    pool_ = std::make_shared<Pool>(std::move(executor), std::move(options));
  }
}

Client::~Client() {
  closeConnections();
  if (cluster_) cluster_->stop();
  if (sentinel_) sentinel_->stop();
  if (ownRouting_) ownRouting_->stop();
}

void Client::closeConnections() {
  if (pool_) pool_->stop();
}

Redirects Client::redirects() const { return cluster_ ? cluster_->redirects : Redirects{}; }

namespace {

// How a command ended, for the metrics.
metrics::Outcome outcomeOf(const Result<WaitedReply>& reply) {
  if (reply)
    return reply->reply.kind == Reply::Kind::kNil ? metrics::Outcome::kNil : metrics::Outcome::kOk;
  switch (reply.error().cause) {
    case Error::Cause::kPoolTimeout:
      return metrics::Outcome::kPoolTimeout;
    case Error::Cause::kDeadline:
      return metrics::Outcome::kTimeout;
    case Error::Cause::kReply:
      return metrics::Outcome::kError;
    default:
      return metrics::Outcome::kUnreachable;
  }
}

metrics::Outcome outcomeOf(const Outcome& outcome) {
  if (outcome.kind != Outcome::Kind::kReplied) return outcomeOf(Result<WaitedReply>(outcome.error));
  if (outcome.reply.kind == Reply::Kind::kError) return metrics::Outcome::kError;
  return outcome.reply.kind == Reply::Kind::kNil ? metrics::Outcome::kNil : metrics::Outcome::kOk;
}

}  // namespace

asio::awaitable<Result<Reply>> Client::command(std::vector<std::string> args,
                                               Clock::time_point deadline) {
  auto waited = co_await commandThenWait(std::move(args), WaitAfter::kNever, deadline);
  if (!waited) co_return waited.error();
  co_return std::move(waited->reply);
}

asio::awaitable<Result<WaitedReply>> Client::commandThenWait(std::vector<std::string> args,
                                                             WaitAfter when,
                                                             Clock::time_point deadline) {
  if (cluster_) co_return (co_await Cluster::run(cluster_, std::move(args), when, deadline)).result;
  if (sentinel_)
    co_return (co_await Sentinel::run(sentinel_, std::move(args), when, deadline)).result;
  Attempt tried = co_await attempt(std::move(args), when, false, deadline);
  co_return std::move(tried.result);
}

asio::awaitable<Client::Attempt> Client::attempt(std::vector<std::string> args, WaitAfter when,
                                                 bool asking, Clock::time_point deadline) {
  std::shared_ptr<Pool> pool = pool_;  // outlives the Client while this command runs
  metrics::LaneMetrics* counts = pool->options.metrics;
  const std::optional<metrics::Command> counted = counts ? traitsOf(args).counted : std::nullopt;
  const auto started = Clock::now();
  Attempt tried = co_await pool->run(std::move(args), when, asking, deadline);
  if (counted) counts->storeCommand(*counted, outcomeOf(tried.result), Clock::now() - started);
  co_return tried;
}

asio::awaitable<std::vector<Outcome>> Client::pipeline(
    std::vector<std::vector<std::string>> commands, Clock::time_point deadline) {
  if (cluster_) co_return co_await Cluster::runInTurn(cluster_, std::move(commands), deadline);
  if (sentinel_) co_return co_await Sentinel::runInTurn(sentinel_, std::move(commands), deadline);
  std::shared_ptr<Pool> pool = pool_;  // outlives the Client while these commands run
  const auto started = Clock::now();
  std::vector<Outcome> outcomes(commands.size());
  // Every command is not sent, with this failure.
  auto none = [&](Error failure) {
    for (Outcome& outcome : outcomes) outcome.error = failure;
  };
  auto exchange = [&]() -> asio::awaitable<void> {
    std::string request;
    // The commands ran once the request is written up to the end of the last one that takes; a
    // "wait" after it, say, need not be.
    std::size_t ranOnceWritten = 0;
    bool takes = false;
    bool waits = false;
    for (const auto& args : commands) {
      auto formatted = formatCommand(args);
      if (!formatted) co_return none(formatted.error());
      request += *formatted;
      const CommandTraits& traits = traitsOf(args);
      if (traits.takes) ranOnceWritten = request.size();
      takes = takes || traits.takes;
      waits = waits || args.front() == "wait";
    }
    if (!takes) ranOnceWritten = request.size();
    if (Clock::now() >= deadline) co_return none(deadlinePassed("redis: "));
    if (!co_await pool->acquireTurn(deadline)) {
      if (Clock::now() >= deadline) co_return none(deadlinePassed("redis: "));
      co_return none(failure(Error::Cause::kPoolTimeout, std::string(kPoolTimeout)));
    }
    Pool::Turn turn(*pool);
    // The commands stay together in the batch of their connection, in their order. A "wait"
    // among them gives them a connection of their own; a command that takes makes them patient,
    // as in Pool::run.
    auto exchanged = co_await pool->exchange(
        request, commands.size(),
        {.deadline = deadline, .alone = waits, .patient = takes, .ranOnceWritten = ranOnceWritten});
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (i < exchanged.replies.size()) {
        outcomes[i].kind = Outcome::Kind::kReplied;
        outcomes[i].reply = std::move(exchanged.replies[i]);
      } else {
        outcomes[i].kind = exchanged.notRun ? Outcome::Kind::kNotSent : Outcome::Kind::kMayHaveRun;
        outcomes[i].error = *exchanged.failure;
      }
    }
  };
  co_await exchange();
  if (metrics::LaneMetrics* counts = pool->options.metrics) {
    const auto took = Clock::now() - started;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (auto counted = traitsOf(commands[i]).counted) {
        counts->storeCommand(*counted, outcomeOf(outcomes[i]), took);
      }
    }
  }
  co_return outcomes;
}

}  // namespace sablenote::store
