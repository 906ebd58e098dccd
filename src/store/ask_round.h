// A round of questions to the candidates of a routing fetch (inside the store library only): the
// nodes asked for a cluster's slot map, or the sentinels asked for the master. Shared by the two
// routing sources (slot_map_source.h, sentinel_watcher.h), which run it on their home executor.
//
// firstAnswer asks the candidates staggered, kAskStagger apart (at once when all those asked so
// far have failed), and takes the first good answer: a node or sentinel that hangs costs the
// others kAskStagger, not its whole timeout.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "log/log.h"
#include "store/connection.h"
#include "store/routing.h"

namespace sablenote::store {

// Where `address` ("host:port") is, prepared with `password`; `what` begins the texts of failures
// to reach it.
Endpoint endpointOf(const std::string& address, const std::string& password, std::string what);

// Sends `args` on `link` and reads the reply by `deadline`; an error reply is a failure.
asio::awaitable<Result<Reply>> ask(Connection& link, const std::vector<std::string>& args,
                                   Clock::time_point deadline);

// The connections that the questions of one round opened: once the round is won they are closed,
// which ends the questions still waiting on them.
struct Links {
  bool closed = false;
  std::vector<std::shared_ptr<Connection>> open;

  // Keeps `link` to be closed with the others; closes it at once when the round is over.
  void add(const std::shared_ptr<Connection>& link);
  void closeAll();
};

// The first good answer of a round: the index of the candidate that gave it, and what it gave.
template <class T>
struct Won {
  std::size_t index = 0;
  T value;
};

// One round of questions, shared by the coroutine that leads it and each question's own.
template <class T>
struct Round {
  explicit Round(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;  // cancelled whenever a question ends
  std::optional<Won<T>> won;
  std::size_t asking = 0;  // the questions started and not yet ended
  Error last{"nothing to ask"};
  Links links;
};

template <class T, class AskOne>
asio::awaitable<void> askInRound(std::shared_ptr<Round<T>> round, std::size_t index,
                                 std::string address, AskOne askOne) {
  Result<T> got = co_await askOne(address, round->links);
  --round->asking;
  if (got && !round->won) {
    round->won = Won<T>{index, std::move(*got)};
  } else if (!got) {
    round->last = got.error();
  }
  round->wake.cancel();
}

// Asks `candidates`, each with `askOne(address, links)`, which gives a Result<T>, bounds its own
// wait, and adds each connection it opens to `links`. The first is asked at once, each next one
// kAskStagger after the one before, or at once when every one asked so far has failed. The first
// good answer wins, and the questions still waiting are ended. Otherwise the last failure. Runs on
// `home`, where every question runs too.
template <class T, class AskOne>
asio::awaitable<Result<Won<T>>> firstAnswer(asio::any_io_executor home,
                                            const std::vector<std::string>& candidates,
                                            AskOne askOne) {
  auto round = std::make_shared<Round<T>>(home);
  std::size_t next = 0;
  Clock::time_point nextAt = Clock::now();
  // Each turn starts a question or waits for one to end (each is bounded) or for the stagger.
  while (!round->won) {
    if (next < candidates.size() && (round->asking == 0 || Clock::now() >= nextAt)) {
      ++round->asking;
      asio::co_spawn(home, askInRound<T>(round, next, candidates[next], askOne),
                     log::ExitOnException{"redis: routing question failed"});
      ++next;
      nextAt = Clock::now() + kAskStagger;
      continue;
    }
    if (round->asking == 0) break;  // every candidate was asked, and each failed
    round->wake.expires_at(next < candidates.size() ? nextAt : Clock::time_point::max());
    co_await round->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  round->links.closeAll();
  if (!round->won) co_return round->last;
  co_return std::move(*round->won);
}

}  // namespace sablenote::store
