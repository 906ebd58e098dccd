// ReadinessProbe: whether one lane's Redis answers, for the readiness endpoint.
//
// A probe belongs to one store client, and so to its lane's io_context and thread; it is not
// thread-safe. However many requests ask, it sends at most one "ping" a second: checks during a
// ping wait for its answer, later ones within the second get the last result, so a flood of
// probes never floods Redis.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "common/result.h"

namespace sablenote::store {

class Client;

inline constexpr std::chrono::seconds kPingWait{1};    // a slower answer counts as none
inline constexpr std::chrono::seconds kPingPeriod{1};  // at most one ping this often

class ReadinessProbe {
 public:
  // REQUIRES: `client` outlives the probe and every check.
  explicit ReadinessProbe(Client& client) : client_(client) {}
  ReadinessProbe(const ReadinessProbe&) = delete;
  ReadinessProbe& operator=(const ReadinessProbe&) = delete;

  // Ok when Redis answered a "ping" within kPingWait; otherwise the failure, whose text is safe
  // to show ("redis: connect 127.0.0.1:6379: Connection refused"). A ping answered late still
  // sets the result for the checks after it.
  boost::asio::awaitable<Status> check();

 private:
  struct Ping;
  static boost::asio::awaitable<void> send(ReadinessProbe& probe, std::shared_ptr<Ping> ping);

  Client& client_;
  std::chrono::steady_clock::time_point pingedAt_{};
  std::shared_ptr<Ping> inFlight_;  // the ping on its way, if any
  Status last_ = Error{"redis: no ping answered yet"};
};

}  // namespace sablenote::store
