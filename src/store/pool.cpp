#include "store/pool.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "log/log.h"
#include "metrics/metrics.h"
#include "store/command.h"

namespace sablenote::store {

namespace {

constexpr std::string_view kPoolTimeout = "redis: connection pool timeout";
constexpr std::string_view kAbandoned = "redis: an exchange was abandoned on its connection";
// The most exchanges that one write may carry on one connection. The turn count bounds them first
// with the default settings; this bounds a lane given more turns.
constexpr std::size_t kMaxShared = 32;
// The room that a connection's write buffer keeps between writes; a larger one is given back.
constexpr std::size_t kKeptBatch = 64 * 1024;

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

// --- one exchange ---

bool Exchange::enter(ExchangeState next) {
  using enum ExchangeState;
  bool allowed = false;
  switch (state) {
    case kQueued:
      allowed = next == kWritten || next == kFailed || next == kAbandoned;
      break;
    case kWritten:
      allowed = next == kReplied || next == kFailed || next == kAbandoned;
      break;
    case kReplied:
    case kFailed:
    case kAbandoned:
      break;
  }
  if (!allowed) return false;
  state = next;
  if (next == kReplied || next == kFailed) wake.cancel();
  return true;
}

// --- one line ---

Exchange* Line::reader() const {
  for (const auto& exchange : queue)
    if (exchange->live()) return exchange.get();
  return nullptr;
}

void Line::written() {
  heardAt = Clock::now();
  for (const auto& exchange : queue) exchange->enter(ExchangeState::kWritten);
}

void Line::receive(Reply reply) {
  heardAt = Clock::now();
  Exchange& front = *queue.front();
  if (reply.kind == Reply::Kind::kError) retiring = true;
  ++front.received;
  if (front.state == ExchangeState::kWritten) front.replies.push_back(std::move(reply));
  if (front.received < front.expected) return;
  auto done = std::move(queue.front());
  queue.pop_front();
  done->enter(ExchangeState::kReplied);  // no change for one given up on
}

std::size_t Line::owedToNobody() const {
  std::size_t owed = 0;
  for (const auto& exchange : queue)
    if (exchange->state == ExchangeState::kAbandoned)
      owed += exchange->expected - exchange->received;
  return owed;
}

void Line::fail(const Error& failure, std::size_t sent) {
  failFrom(queue.begin(), failure, sent);
  close();
}

void Line::failFrom(std::deque<std::shared_ptr<Exchange>>::iterator at, const Error& failure,
                    std::size_t sent) {
  for (auto it = at; it != queue.end(); ++it) {
    Exchange& exchange = **it;
    if (!exchange.live()) continue;  // given up on: nobody waits for it
    exchange.failure = failure;
    exchange.notRun = exchange.end > sent;
    exchange.enter(ExchangeState::kFailed);
  }
  queue.erase(at, queue.end());
  retiring = true;
  broken = true;
  if (queue.empty()) close();
}

void Line::close() { link->close(); }

// --- turns ---

// A command waiting for a turn. releaseTurn hands the turn over by setting `granted` and waking
// the timer; a timer that fires first means the wait timed out.
struct Pool::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool granted = false;
};

// Gives the turn back when the command ends, however it ends.
class Pool::Turn {
 public:
  explicit Turn(Pool& pool) : pool_(pool) {
    if (pool_.options_.metrics) pool_.options_.metrics->turnTaken();
  }
  ~Turn() {
    if (pool_.options_.metrics) pool_.options_.metrics->turnReleased();
    pool_.releaseTurn();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Pool& pool_;
};

Pool::Pool(asio::any_io_executor executor, ClientOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      endpoint_{
          .host = options_.host,
          .port = options_.port,
          .password = options_.password,
          .db = options_.db,
          .requireMaster = options_.requireMaster,
          .what = "redis: connect " + options_.host + ":" + std::to_string(options_.port) + ": "},
      freeTurns_(options_.maxInFlight > 0 ? options_.maxInFlight : kTurnsPerLane),
      sweepTimer_(executor_) {}

// Takes a turn, waiting up to kTurnWait for one, and not past `deadline`; false when none came in
// time. Waiters are served first come, first served.
asio::awaitable<bool> Pool::acquireTurn(Clock::time_point deadline) {
  if (freeTurns_ > 0) {
    --freeTurns_;
    co_return true;
  }
  Waiter waiter(executor_);
  waiter.timer.expires_at(within(kTurnWait, deadline));
  auto queued = waiters_.insert(waiters_.end(), &waiter);
  // Leaves the queue however the wait ends, the coroutine's destruction included.
  struct Dequeue {
    Pool& pool;
    Waiter& waiter;
    std::list<Waiter*>::iterator at;
    ~Dequeue() {
      if (!waiter.granted) pool.waiters_.erase(at);
    }
  } dequeue{*this, waiter, queued};
  co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return waiter.granted;
}

// Gives a turn back: to the longest waiter if there is one, else to the free count.
void Pool::releaseTurn() {
  if (waiters_.empty()) {
    ++freeTurns_;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

// --- idle connections ---

// The most recently returned idle connection that is still usable, or nothing. Connections idle
// for kIdleLimit or more, and those the server closed meanwhile, are closed on the way.
LinePtr Pool::takeIdle() {
  while (!idle_.empty()) {
    LinePtr line = std::move(idle_.back());
    idle_.pop_back();
    if (Clock::now() - line->returnedAt < kIdleLimit && line->link->healthy()) return line;
  }
  return nullptr;
}

void Pool::giveBack(LinePtr line) {
  if (stopped_) return;  // `line` closes on the way out
  line->returnedAt = Clock::now();
  idle_.push_back(std::move(line));
  if (!sweeping_) {
    sweeping_ = true;
    asio::co_spawn(executor_, sweep(shared_from_this()),
                   log::ExitOnException{"redis: idle sweep failed"});
  }
}

// Once a minute, closes the connections idle for kIdleLimit or more (the oldest are at the front),
// until the pool is stopped.
asio::awaitable<void> Pool::sweep(std::shared_ptr<Pool> pool) {
  for (;;) {
    pool->sweepTimer_.expires_after(kSweepPeriod);
    co_await pool->sweepTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (pool->stopped_) co_return;
    const auto limit = Clock::now() - kIdleLimit;
    auto end = pool->idle_.begin();
    while (end != pool->idle_.end() && (*end)->returnedAt <= limit) ++end;
    pool->idle_.erase(pool->idle_.begin(), end);
  }
}

void Pool::stop() {
  if (stopped_) return;
  stopped_ = true;
  gathering_ = nullptr;
  gatheringPatient_ = nullptr;
  idle_.clear();
  sweepTimer_.cancel();
}

// A new connection to the server, prepared as configured, counted in the metrics.
asio::awaitable<Result<LinePtr>> Pool::open(Clock::time_point deadline) {
  auto opened = co_await openConnection(executor_, endpoint_, deadline);
  if (!opened) co_return opened.error();
  if (options_.metrics) {
    (*opened)->counts = options_.metrics;
    (*opened)->counts->storeConnectionOpened();
  }
  co_return std::make_shared<Line>(std::move(*opened));
}

// --- exchanges ---

// However an exchange's coroutine ends, its exchange is no longer waited for. One that ends while
// still live (the coroutine destroyed, or its caller cancelled it) cuts its line: a batch not yet
// written, or being written, is void; otherwise the exchanges from it on fail, and the connection
// is closed once those before it are read.
struct Pool::Leave {
  Pool& pool;
  LinePtr line;
  Exchange& mine;
  ~Leave() { cut(); }
  void cut() {
    if (!mine.live()) return;
    if (pool.gathering_ == line) pool.gathering_ = nullptr;
    if (pool.gatheringPatient_ == line) pool.gatheringPatient_ = nullptr;
    const Error abandoned = failure(Error::Cause::kBroken, std::string(kAbandoned));
    if (!line->batch.empty()) {
      line->fail(abandoned, line->writing ? std::numeric_limits<std::size_t>::max() : 0);
      return;
    }
    auto at = std::find_if(line->queue.begin(), line->queue.end(),
                           [&](const auto& exchange) { return exchange.get() == &mine; });
    line->failFrom(at, abandoned);
    pool.settle(line);
  }
};

void Pool::giveUp(const LinePtr& line, Exchange& mine) {
  mine.failure = deadlinePassed("redis: read: ");
  mine.enter(ExchangeState::kAbandoned);
  settle(line);
}

void Pool::settle(const LinePtr& line) {
  if (line->queue.empty()) {
    if (!line->retiring) {
      giveBack(line);
    } else {
      line->close();
    }
    return;
  }
  if (Exchange* next = line->reader()) {
    next->wake.cancel();
    return;
  }
  // Only exchanges given up on are left; nobody waits on the connection.
  if (line->broken || stopped_ || line->owedToNobody() > kMaxDroppedReplies) {
    line->queue.clear();
    line->broken = true;
    line->close();
    return;
  }
  asio::co_spawn(executor_, drain(shared_from_this(), line), asio::detached);
}

asio::awaitable<void> Pool::drain(std::shared_ptr<Pool> pool, LinePtr line) {
  while (!line->queue.empty()) {
    auto reply = co_await line->link->readReply(line->heardAt + kRedisReadTimeout);
    if (!reply) co_return line->fail(reply.error());
    line->receive(std::move(*reply));
  }
  pool->settle(line);
}

asio::awaitable<Pool::Exchanged> Pool::exchange(std::string_view requests, std::size_t expected,
                                                Sending how) {
  LinePtr line;
  bool first = false;
  // Patient exchanges share batches with their own kind only: a reply that is waited for
  // patiently must not make an impatient one wait, nor be lost when an impatient one gives up.
  LinePtr& joinable = how.patient ? gatheringPatient_ : gathering_;
  if (!how.alone && joinable && !joinable->broken && joinable->queue.size() < kMaxShared) {
    line = joinable;
  } else {
    line = takeIdle();
    if (!line) {
      auto opened = co_await open(how.deadline);
      if (!opened) co_return Exchanged{.replies = {}, .failure = opened.error(), .notRun = true};
      line = std::move(*opened);
    }
    first = true;
    if (!how.alone) joinable = line;
  }
  // Held here too: the line lets go of it once it is done, or when the connection fails.
  auto held = std::make_shared<Exchange>(executor_);
  Exchange& mine = *held;
  mine.expected = expected;
  mine.deadline = how.deadline;
  mine.patient = how.patient;
  mine.end = line->batch.size() + std::min(how.ranOnceWritten, requests.size());
  line->batch.append(requests);
  line->queue.push_back(held);
  Leave leave{*this, line, mine};

  if (first) {
    // The commands that are ready in this turn of the event loop join the batch meanwhile.
    if (!how.alone) co_await asio::post(executor_, asio::use_awaitable);
    if (joinable == line) joinable = nullptr;
  }
  // Unless one of them left meanwhile, which made the batch void.
  if (first && mine.live()) {
    std::size_t sent = 0;
    line->writing = true;
    auto written = co_await line->link->write(line->batch, how.deadline, &sent);
    line->writing = false;
    line->batch.clear();
    // A connection outlives its commands: it keeps no room made for a large one.
    if (line->batch.capacity() > kKeptBatch) std::string().swap(line->batch);
    if (written) {
      line->written();
    } else {
      line->fail(written.error(), sent);
    }
  }
  while (mine.live()) {
    if (line->reader() != &mine) {
      mine.wake.expires_at(mine.patient ? Clock::time_point::max() : mine.deadline);
      co_await mine.wake.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!mine.live()) break;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        leave.cut();
      } else if (!mine.patient && Clock::now() >= mine.deadline) {
        giveUp(line, mine);
      }
      continue;
    }
    // This exchange reads for the front of the line: its own replies, after those of the
    // exchanges given up on before it. The connection is given up on when nothing at all comes
    // within the read limit; this caller alone, at its own deadline.
    const auto quietBy = line->heardAt + (mine.patient ? kTakenReplyLimit : kRedisReadTimeout);
    const bool mineFirst = !mine.patient && mine.deadline < quietBy;
    auto reply = co_await line->link->readReply(mineFirst ? mine.deadline : quietBy);
    if (!reply) {
      if (mineFirst && reply.error().cause == Error::Cause::kDeadline) {
        giveUp(line, mine);
      } else {
        line->fail(reply.error());
      }
      break;
    }
    line->receive(std::move(*reply));
    if (!mine.live()) settle(line);
  }
  co_return Exchanged{.replies = std::move(mine.replies),
                      .failure = std::move(mine.failure),
                      .notRun = mine.notRun};
}

// --- commands ---

asio::awaitable<Pool::Sent> Pool::send(std::vector<std::string> args, WaitAfter when, bool asking,
                                       Clock::time_point deadline) {
  std::shared_ptr<Pool> self = shared_from_this();  // outlives its client while this runs
  const CommandTraits& traits = traitsOf(args);
  metrics::LaneMetrics* counts = options_.metrics;
  const std::optional<metrics::Command> counted = counts ? traits.counted : std::nullopt;
  const auto started = Clock::now();
  auto count = [&](Sent sent) {
    if (counted) counts->storeCommand(*counted, outcomeOf(sent.result), Clock::now() - started);
    return sent;
  };

  auto request = formatCommand(args);
  if (!request) co_return count({request.error(), true});
  const bool waits = when == WaitAfter::kAlways && options_.waitReplicas > 0;
  // Moved, not copied, when alone: a large value is held here once less.
  std::string bytes = asking ? "*1\r\n$6\r\nasking\r\n" + *request : std::move(*request);
  const std::size_t commandEnd = bytes.size();  // the command ran only if all of this was sent
  if (waits) {
    auto waitRequest = formatCommand(
        {"wait", std::to_string(options_.waitReplicas), std::to_string(kWaitTimeout.count())});
    if (!waitRequest) co_return count({waitRequest.error(), true});
    bytes += *waitRequest;
  }

  if (Clock::now() >= deadline) co_return count({deadlinePassed("redis: "), true});
  if (!co_await acquireTurn(deadline)) {
    if (Clock::now() >= deadline) co_return count({deadlinePassed("redis: "), true});
    co_return count({failure(Error::Cause::kPoolTimeout, std::string(kPoolTimeout)), true});
  }
  Turn turn(*this);
  const std::size_t commandReply = asking ? 1 : 0;
  auto exchanged = co_await exchange(bytes, commandReply + (waits ? 2 : 1),
                                     {.deadline = deadline,
                                      .alone = waits,
                                      .patient = traits.takes,
                                      .ranOnceWritten = commandEnd});
  std::vector<Reply>& replies = exchanged.replies;
  if (replies.size() <= commandReply)
    co_return count({std::move(*exchanged.failure), exchanged.notRun});
  // An error reply to "asking" or to the command fails it.
  for (std::size_t i = 0; i <= commandReply; ++i) {
    if (replies[i].kind == Reply::Kind::kError)
      co_return count({failure(Error::Cause::kReply, std::move(replies[i].text))});
  }
  WaitedReply done{.reply = std::move(replies[commandReply])};
  if (waits) {
    const bool counted =
        replies.size() > commandReply + 1 && replies.back().kind == Reply::Kind::kInteger;
    done.replicas = counted ? replies.back().integer : 0;
    if (exchanged.failure) log::print("redis: wait:", exchanged.failure->text);
  }
  co_return count({std::move(done)});
}

asio::awaitable<std::vector<Outcome>> Pool::pipeline(std::vector<std::vector<std::string>> commands,
                                                     Clock::time_point deadline) {
  std::shared_ptr<Pool> self = shared_from_this();  // outlives its client while these run
  const auto started = Clock::now();
  std::vector<Outcome> outcomes(commands.size());
  // Every command is not sent, with this failure.
  auto none = [&](Error failure) {
    for (Outcome& outcome : outcomes) outcome.error = failure;
  };
  auto run = [&]() -> asio::awaitable<void> {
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
    if (!co_await acquireTurn(deadline)) {
      if (Clock::now() >= deadline) co_return none(deadlinePassed("redis: "));
      co_return none(failure(Error::Cause::kPoolTimeout, std::string(kPoolTimeout)));
    }
    Turn turn(*this);
    // The commands stay together in the batch of their connection, in their order. A "wait"
    // among them gives them a connection of their own; a command that takes makes them patient,
    // as in send().
    auto exchanged = co_await exchange(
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
  co_await run();
  if (metrics::LaneMetrics* counts = options_.metrics) {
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
