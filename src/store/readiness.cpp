#include "store/readiness.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "store/client.h"

namespace sablenote::store {

namespace asio = boost::asio;

// What a ping and the check that waits for it share: the ping may end after the check gave up.
struct ReadinessProbe::Ping {
  explicit Ping(const asio::any_io_executor& executor) : done(executor) {}
  asio::steady_timer done;  // cancelled when the answer is in
  std::optional<Status> answer;
};

asio::awaitable<void> ReadinessProbe::send(ReadinessProbe& probe, std::shared_ptr<Ping> ping) {
  std::vector<std::string> command{"ping"};
  auto reply = co_await probe.client_.command(std::move(command));
  // (An if, not ?:: GCC 12 destroys the temporaries of a ?: inside a coroutine twice.)
  if (reply) {
    ping->answer = Ok{};
  } else {
    ping->answer = reply.error();
  }
  probe.last_ = *ping->answer;
  if (probe.inFlight_ == ping) probe.inFlight_.reset();
  ping->done.cancel();  // wakes every check waiting for this ping
}

asio::awaitable<Status> ReadinessProbe::check() {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<Ping> ping = inFlight_;  // a check during a ping waits for that ping
  if (!ping) {
    if (now - pingedAt_ < kPingPeriod) co_return last_;
    pingedAt_ = now;
    ping = std::make_shared<Ping>(co_await asio::this_coro::executor);
    ping->done.expires_after(kPingWait);
    inFlight_ = ping;
    asio::co_spawn(ping->done.get_executor(), send(*this, ping),
                   log::ExitOnException{"redis: readiness ping failed"});
  }
  co_await ping->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ping->answer) {
    // No answer in time; the ping may still end, and its answer then counts.
    if (inFlight_ == ping) inFlight_.reset();
    last_ = Error{"redis: ping: no answer within 1 s"};
  }
  co_return last_;
}

}  // namespace sablenote::store
