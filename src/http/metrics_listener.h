// The metrics listener: a second, small server on ServeOptions::metricsPort, inside the HTTP
// library only.
//
// GET or HEAD "/metrics" gives the scrape (ServeOptions::scrape), in the Prometheus text format;
// any other request the no-route answer. Requests are read under the same deadline and header
// limit as pages, and answered through the same reply writer. Everything runs on the first lane.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "http/server_state.h"

namespace sablenote::http {

// Accepts on server->metricsAcceptor (listening already) until a drain closes it; a lasting
// accept failure is stored in server->failure and stops every lane. `address` names the listener
// in that failure's text.
boost::asio::awaitable<void> metricsAcceptLoop(std::shared_ptr<Server> server, std::string address);

}  // namespace sablenote::http
