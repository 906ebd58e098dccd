// DerivationPool: the threads on which passphrase keys are derived, off the lanes' threads.
//
// A derivation (secret::deriveKey) takes a processor for a long while and tens of MiB of memory:
// it must never run on an io_context's thread, and never more of them at once than there are
// processors. The pool owns that many threads, each at a lower priority than the lanes (nice 10),
// so that pages keep their processors under a flood of derivations; a derivation that has not
// started by its request's deadline is dropped, and its caller answers that the service is busy.
// The awaiting coroutine is resumed on its own executor, never on a pool thread. Thread-safe;
// destroying the pool waits for the derivations running (queued ones that have not started are
// dropped).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "common/result.h"
#include "secret/passphrase.h"

namespace sablenote::metrics {
class LaneMetrics;
}

namespace sablenote::web {

class DerivationPool {
 public:
  // `threads` derivations at most at once (0: one).
  explicit DerivationPool(std::size_t threads);
  ~DerivationPool();
  DerivationPool(const DerivationPool&) = delete;
  DerivationPool& operator=(const DerivationPool&) = delete;

  // Derives the key of `passphrase` (wiped once derived, or once dropped) under `protection`. One
  // that has not started by `deadline` fails with kind kUnavailable and the text
  // "passphrase: no derivation turn before the deadline"; once started it is waited for. `lane`,
  // when given, counts it as running while it runs.
  boost::asio::awaitable<Result<secret::DerivedKey>> derive(
      std::string passphrase, secret::Protection protection,
      std::chrono::steady_clock::time_point deadline, metrics::LaneMetrics* lane = nullptr);

  std::size_t threads() const { return threads_; }
  // The most derivations that ever ran at once.
  std::size_t peak() const { return peak_.load(); }

 private:
  std::size_t threads_;
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> peak_{0};
  boost::asio::thread_pool pool_;
};

}  // namespace sablenote::web
