// runToEnd(): takes one coroutine to its end on a caller's io_context, from the calling thread,
// with a bound in time. For tests that drive a handler or a store command without threads or
// sockets of their own. Header-only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace sablenote::test {

inline constexpr std::chrono::milliseconds kRunToEndBound{10000};

// Spawns `task` on `io` and runs `io` until the task has finished, for at most `bound`. Returns
// its result, or nullopt when it did not finish in time (the task is then left suspended on
// `io`). An exception that leaves the task is rethrown here. `io` may have run out of work
// before: it is restarted.
template <class T>
std::optional<T> runToEnd(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                          std::chrono::milliseconds bound = kRunToEndBound) {
  // co_spawn's handler needs a default-constructible value: the result travels in an optional.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  std::optional<T> out;
  boost::asio::co_spawn(io, wrapped(std::move(task)),
                        [&](std::exception_ptr e, std::optional<T> result) {
                          if (e) std::rethrow_exception(e);
                          out = std::move(result);
                        });
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!out && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
  }
  return out;
}

}  // namespace sablenote::test
