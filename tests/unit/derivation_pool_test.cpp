#include "web/derivation_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "support/run_to_end.h"

namespace sablenote::web {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Dear enough that derivations overlap; cheap enough for a unit test.
secret::Protection protection() {
  return {.salt = {}, .cost = {.passes = 1, .memoryBytes = std::size_t{4} * 1024 * 1024}};
}

TEST(DerivationPool, NeverRunsMoreThanItsThreadsAndResumesOnTheCallersThread) {
  asio::io_context io;  // outlives the pool, whose jobs hold its timers (as in main.cpp)
  DerivationPool pool(2);
  int done = 0;
  int offThread = 0;
  constexpr int kRequests = 8;
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto key = co_await pool.derive("passphrase", protection(), Clock::now() + 30s);
          EXPECT_TRUE(key.ok());
          if (!io.get_executor().running_in_this_thread()) ++offThread;
          ++done;
        },
        asio::detached);
  }
  const auto bound = Clock::now() + 30s;
  while (done < kRequests && Clock::now() < bound) io.run_one_for(100ms);
  EXPECT_EQ(done, kRequests);
  EXPECT_EQ(offThread, 0);
  EXPECT_EQ(pool.peak(), 2u);
}

TEST(DerivationPool, OneWithoutATurnByItsDeadlineIsDroppedAsUnavailable) {
  asio::io_context io;  // outlives the pool, whose jobs hold its timers (as in main.cpp)
  DerivationPool pool(1);
  // The only thread is busy with a slow derivation while the second one's deadline passes.
  const secret::Protection slow{
      .salt = {}, .cost = {.passes = 4, .memoryBytes = std::size_t{32} * 1024 * 1024}};
  std::optional<Result<secret::DerivedKey>> first;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        first = co_await pool.derive("first", slow, Clock::now() + 30s);
      },
      asio::detached);
  auto second = test::runToEnd(io, pool.derive("second", protection(), Clock::now() + 5ms));
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error().kind, Error::Kind::kUnavailable);
  const auto bound = Clock::now() + 30s;
  while (!first && Clock::now() < bound) io.run_one_for(100ms);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ok());
  EXPECT_EQ(pool.peak(), 1u);
}

}  // namespace
}  // namespace sablenote::web
