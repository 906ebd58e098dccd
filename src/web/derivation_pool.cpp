#include "web/derivation_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "metrics/metrics.h"

namespace sablenote::web {

namespace asio = boost::asio;

namespace {

// A derivation yields the processor to the lanes: its thread runs at a lower priority (nice 10;
// on Linux a thread's nice value is its own). Set once per pool thread; a failure leaves the
// default priority.
void lowerThisThreadsPriority() {
  thread_local const bool lowered = ::setpriority(PRIO_PROCESS, ::gettid(), 10) == 0;
  (void)lowered;
}

enum State : int { kQueued, kRunning, kDropped };

// One derivation, shared by the waiting coroutine and the pool thread. `state` decides, once,
// whether the derivation runs or is dropped; `result` and `done` are touched only on the
// coroutine's executor.
struct Job {
  explicit Job(const asio::any_io_executor& executor) : done(executor) {}
  std::atomic<int> state{kQueued};
  std::string passphrase;
  secret::Protection protection;
  std::optional<Result<secret::DerivedKey>> result;
  asio::steady_timer done;
};

}  // namespace

DerivationPool::DerivationPool(std::size_t threads)
    : threads_(threads == 0 ? 1 : threads), pool_(threads_) {}

DerivationPool::~DerivationPool() {
  pool_.stop();
  pool_.join();
}

asio::awaitable<Result<secret::DerivedKey>> DerivationPool::derive(
    std::string passphrase, secret::Protection protection,
    std::chrono::steady_clock::time_point deadline, metrics::LaneMetrics* lane) {
  const auto executor = co_await asio::this_coro::executor;
  auto job = std::make_shared<Job>(executor);
  job->passphrase = std::move(passphrase);
  job->protection = protection;
  // The job holds a timer of the caller's io_context: it is released on that executor only, never
  // on a pool thread, which may outlive the io_context's last use of it.
  asio::post(pool_, [this, job, executor, lane]() mutable {
    int queued = kQueued;
    if (!job->state.compare_exchange_strong(queued, kRunning)) {
      secret::wipe(job->passphrase);
      asio::post(executor, [job = std::move(job)] {});
      return;
    }
    lowerThisThreadsPriority();
    const std::size_t now = running_.fetch_add(1) + 1;
    for (std::size_t peak = peak_.load(); now > peak && !peak_.compare_exchange_weak(peak, now);) {
    }
    if (lane) lane->derivationStarted();
    auto key = secret::deriveKey(job->passphrase, job->protection);
    if (lane) lane->derivationEnded();
    running_.fetch_sub(1);
    asio::post(executor, [job = std::move(job), key = std::move(key)]() mutable {
      job->result.emplace(std::move(key));
      job->done.cancel();
    });
  });
  job->done.expires_at(deadline);
  co_await job->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!job->result) {
    int queued = kQueued;
    if (job->state.compare_exchange_strong(queued, kDropped)) {
      Error busy{"passphrase: no derivation turn before the deadline"};
      busy.kind = Error::Kind::kUnavailable;
      co_return busy;
    }
    // It started before the deadline: its end is near, and it is waited for.
    job->done.expires_at(std::chrono::steady_clock::time_point::max());
    co_await job->done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::move(*job->result);
}

}  // namespace sablenote::web
