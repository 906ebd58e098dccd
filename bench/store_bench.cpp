// Throughput of the store client: N coroutines send "set" (then "get") back to back for a fixed
// time, spread over T lanes as the service runs them: an io_context run by one thread, with a
// Client of its own each (a Client is not thread-safe). Prints one line per command:
//   client SET: 61234.5 requests per second (0 errors)
// Usage: store_bench --port P [--concurrency 50] [--seconds 5] [--threads T]
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/client.h"

namespace asio = boost::asio;
using sablenote::store::Client;
using sablenote::store::ClientOptions;

namespace {

struct Counters {
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> done = 0;
  std::atomic<std::uint64_t> errors = 0;
  std::atomic<int> running = 0;
};

asio::awaitable<void> worker(Client& client, std::vector<std::string> args, Counters& counters) {
  while (!counters.stop.load(std::memory_order_relaxed)) {
    auto reply = co_await client.command(args);
    (reply ? counters.done : counters.errors).fetch_add(1, std::memory_order_relaxed);
  }
  counters.running.fetch_sub(1);
}

struct Lane {
  asio::io_context context{1};
  std::unique_ptr<Client> client;
};

// Runs `concurrency` workers sending `args` for `seconds`, spread over the lanes; returns
// requests per second.
double phase(std::vector<std::unique_ptr<Lane>>& lanes, const std::vector<std::string>& args,
             int concurrency, double seconds, std::uint64_t& errors) {
  Counters counters;
  counters.running = concurrency;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < concurrency; ++i) {
    Lane& lane = *lanes[static_cast<std::size_t>(i) % lanes.size()];
    asio::co_spawn(lane.context, worker(*lane.client, args, counters), asio::detached);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  counters.stop = true;
  const std::uint64_t done = counters.done.load();
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int i = 0; i < 1000 && counters.running.load() > 0; ++i)  // bounded: 10 s at most
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  errors = counters.errors.load();
  return static_cast<double>(done) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, concurrency = 50, threads = static_cast<int>(std::thread::hardware_concurrency());
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port"))
      port = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--concurrency"))
      concurrency = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seconds"))
      seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--threads"))
      threads = std::atoi(argv[i + 1]);
  }
  if (port <= 0 || concurrency <= 0 || seconds <= 0 || threads <= 0) {
    std::fprintf(stderr,
                 "usage: store_bench --port P [--concurrency 50] [--seconds 5] [--threads T]\n");
    return 2;
  }

  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> pool;
  ClientOptions options;
  options.port = port;
  for (int i = 0; i < threads; ++i) {
    auto& lane = *lanes.emplace_back(std::make_unique<Lane>());
    lane.client = std::make_unique<Client>(lane.context.get_executor(), options);
    work.push_back(asio::make_work_guard(lane.context));
    pool.emplace_back([&lane] { lane.context.run(); });
  }
  int status = 0;
  const std::vector<std::pair<const char*, std::vector<std::string>>> phases{
      {"SET", {"set", "key:__rand_int__", "xxx"}}, {"GET", {"get", "key:__rand_int__"}}};
  for (const auto& [name, args] : phases) {
    std::uint64_t errors = 0;
    double rate = phase(lanes, args, concurrency, seconds, errors);
    std::printf("client %s: %.2f requests per second (%llu errors)\n", name, rate,
                static_cast<unsigned long long>(errors));
    if (errors > 0) status = 1;
  }
  // Each client is destroyed on its own lane's thread, then the lanes stop.
  for (auto& lane : lanes) {
    asio::post(lane->context, [&lane] { lane->client.reset(); });
  }
  work.clear();
  for (auto& thread : pool) thread.join();
  return status;
}
