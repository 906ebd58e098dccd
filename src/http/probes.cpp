// The liveness and readiness answers (see probes.h). Liveness answers from memory; readiness
// awaits the lane's check, which asks that lane's store. The caller writes the answer through the
// reply writer. Runs on the connection's lane.
#include "http/probes.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "common/result.h"
#include "http/content_type.h"

namespace sablenote::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// The status and body of a probe's answer.
asio::awaitable<std::string> probeText(Probe probe, bool draining, const ReadinessCheck& ready,
                                       Reply& reply) {
  reply.result(bhttp::status::ok);
  if (probe == Probe::kHealth) co_return "ok\n";
  if (draining) {
    reply.result(bhttp::status::service_unavailable);
    co_return "not ready: stopping\n";
  }
  if (!ready) co_return "ready\n";
  Status status = co_await ready();
  if (status) co_return "ready\n";
  reply.result(bhttp::status::service_unavailable);
  co_return "not ready: " + status.error().text + "\n";
}

}  // namespace

Probe probeOf(const RouteClass& route, bhttp::verb method) {
  if (method != bhttp::verb::get && method != bhttp::verb::head) return Probe::kNone;
  return route.probe;
}

asio::awaitable<std::string> answerProbe(Probe probe, bool draining, const ReadinessCheck& ready,
                                         Reply& reply) {
  std::string body = co_await probeText(probe, draining, ready, reply);
  reply.set(bhttp::field::content_type, kPlainTextType);
  reply.set(bhttp::field::cache_control, "no-store");
  co_return body;
}

}  // namespace sablenote::http
