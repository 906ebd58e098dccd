// Loop: an io_context run by one thread of its own, as a lane of the service runs, for tests that
// drive coroutines from a test thread. Every wait is bounded (kRunBound). Header-only.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace sablenote::test {

namespace asio = boost::asio;

inline constexpr auto kRunBound = std::chrono::seconds(30);

// An io_context run by one thread of its own, as a lane of the service runs; commands spawned
// together still run side by side on it.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(context_)) {
    thread_ = std::thread([this] { context_.run(); });
  }
  ~Loop() {
    work_.reset();
    thread_.join();
  }

  asio::any_io_executor executor() { return context_.get_executor(); }

  // co_spawn's future needs a default-constructible value: the result travels in an optional.
  template <class T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    return asio::co_spawn(context_, wrapped(std::move(task)), asio::use_future);
  }

  // Runs `task` to its end and returns its result; throws (failing the test) past kRunBound.
  template <class T>
  T run(asio::awaitable<T> task) {
    return wait(spawn(std::move(task)));
  }

  template <class T>
  T wait(std::future<std::optional<T>> future) {
    if (future.wait_for(kRunBound) != std::future_status::ready) {
      context_.stop();
      throw std::runtime_error("task did not finish in time");
    }
    return std::move(*future.get());
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace sablenote::test
