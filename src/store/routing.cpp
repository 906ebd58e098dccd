#include "store/routing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "log/log.h"
#include "store/connection.h"
#include "store/sentinel_watcher.h"
#include "store/slot_map_source.h"

namespace sablenote::store {

// A fetch that other refreshes may join: they wait on `done`, cancelled once `status` is set.
struct Joinable {
  explicit Joinable(const asio::any_io_executor& executor) : done(executor) {
    done.expires_at(std::chrono::steady_clock::time_point::max());
  }
  asio::steady_timer done;
  Status status = Ok{};
};

std::shared_ptr<Routing> Routing::make(asio::any_io_executor home, const ClientOptions& options) {
  if (!options.clusterNodes.empty()) {
    return std::make_shared<SlotMapSource>(std::move(home), options);
  }
  if (!options.sentinels.empty()) {
    return std::make_shared<SentinelWatcher>(std::move(home), options);
  }
  return nullptr;
}

Routing::Routing(asio::any_io_executor home, ClientOptions options, std::string_view what)
    : home_(std::move(home)),
      options_(std::move(options)),
      what_(what),
      published_(std::make_shared<const RoutingSnapshot>()) {}

void Routing::publish(RoutingSnapshot next) {
  published_.store(std::make_shared<const RoutingSnapshot>(std::move(next)));
}

void Routing::stop() {
  asio::dispatch(home_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->stopHere();
  });
}

// What a refresh asked from another executor waits on there.
struct Routing::Answer {
  explicit Answer(const asio::any_io_executor& executor) : ready(executor) {}
  asio::steady_timer ready;  // cancelled once `status` is set
  std::optional<Status> status;
};

asio::awaitable<Status> Routing::refresh(Clock::time_point deadline, bool waitForGap) {
  if (Clock::now() >= deadline) co_return deadlinePassed(what_);
  // The fetch runs at home on its own, even for an asker at home: it must not end with the asker
  // that started it, whose deadline may come first.
  auto asker = co_await asio::this_coro::executor;
  auto answer = std::make_shared<Answer>(asker);
  answer->ready.expires_at(deadline);
  asio::co_spawn(home_, relay(shared_from_this(), waitForGap, asker, answer),
                 log::ExitOnException{"redis: routing refresh failed"});
  auto [waited] = co_await answer->ready.async_wait(asio::as_tuple(asio::use_awaitable));
  if (answer->status) co_return std::move(*answer->status);
  if (!waited) co_return deadlinePassed(what_);
  co_return Error{"redis: client closed"};
}

void Routing::refreshSoon(bool waitForGap) {
  asio::co_spawn(
      home_,
      [self = shared_from_this(), waitForGap]() -> asio::awaitable<void> {
        (void)co_await self->refreshHere(waitForGap);
      },
      log::ExitOnException{"redis: routing refresh failed"});
}

// Runs a refresh at home for an asker elsewhere, and posts the answer back to the asker's
// executor; an asker gone meanwhile is not waited for.
asio::awaitable<void> Routing::relay(std::shared_ptr<Routing> routing, bool waitForGap,
                                     asio::any_io_executor asker, std::weak_ptr<Answer> answer) {
  Status status = co_await routing->refreshHere(waitForGap);
  asio::post(asker, [answer = std::move(answer), status = std::move(status)]() mutable {
    if (auto waiting = answer.lock()) {
      waiting->status = std::move(status);
      waiting->ready.cancel();
    }
  });
}

asio::awaitable<Status> Routing::refreshHere(bool waitForGap) {
  if (std::shared_ptr<Joinable> joined = fetching_) {
    co_await joined->done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return joined->status;
  }
  if (paced() && Clock::now() - fetchedAt_ < kFetchGap) {
    if (!waitForGap) co_return withinGap(fetched_);
    // A node that refused may have been replaced since the last fetch: fetch once the gap is over.
    asio::steady_timer gap(home_, fetchedAt_ + kFetchGap);
    co_await gap.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return co_await refreshHere(false);
  }
  auto fetching = std::make_shared<Joinable>(home_);
  fetching_ = fetching;
  fetching->status = co_await fetch();
  fetchedAt_ = Clock::now();
  fetched_ = fetching->status;
  fetching_.reset();
  fetching->done.cancel();
  co_return fetching->status;
}

}  // namespace sablenote::store
