// The liveness and readiness probes, which the front answers itself, inside the HTTP library only.
//
// Liveness never touches the store: "ok". Readiness asks the lane's check: "ready", or 503 with
// "not ready: <why>", and "not ready: stopping" during a drain. Both are plain text with
// Cache-Control: no-store. Runs on the connection's lane; the check is the lane's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <string>

#include "http/reply.h"
#include "http/router.h"
#include "http/server.h"

namespace sablenote::http {

// The probe that a request asks for: the one its route names, for GET and HEAD only (other
// methods reach the page handler, which answers them as any unknown page).
Probe probeOf(const RouteClass& route, boost::beast::http::verb method);

// Sets the answer to `probe` (not kNone) on `reply`, but for its body, which it gives.
boost::asio::awaitable<std::string> answerProbe(Probe probe, bool draining,
                                                const ReadinessCheck& ready, Reply& reply);

}  // namespace sablenote::http
