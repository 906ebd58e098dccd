// The page handlers that indexHandler (dispatcher.h) picks from, one per page that does more than
// show a page rendered at start-up. Each takes the request by value (its coroutine owns what it
// reads) and the lane's context, does no socket work, and returns a complete response; a store
// failure is answered 503 (the store has logged it), never thrown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.h"
#include "web/app_context.h"

namespace sablenote::web {

// GET /r/<id>: the question, or the not-found text. Asks only whether the message is stored.
// REQUIRES: `request.arg1` is not empty.
boost::asio::awaitable<http::Response> confirmationPage(http::Request request,
                                                        const AppContext& app);

// GET /m/<id>: takes the message out of the store and shows it once, or the not-found text. The
// page carries the message until the front says it reached its reader; otherwise it goes back.
// REQUIRES: `request.arg1` is not empty.
boost::asio::awaitable<http::Response> messagePage(http::Request request, const AppContext& app);

// POST /create: stores a new message and answers its identifier as JSON (400, 413, 503 and 500
// as dispatcher.h says).
boost::asio::awaitable<http::Response> createMessage(http::Request request, const AppContext& app);

}  // namespace sablenote::web
