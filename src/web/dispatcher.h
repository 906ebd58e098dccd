// indexHandler: the page dispatcher behind every route but "/public/".
//
// From the route variables `page` and `arg1` and the method it renders a page (home, about, the
// confirmation page "r", the message page "m"), creates a message ("create" with POST), or gives
// the not-found answer. It does no socket work and returns a complete response. Any number of
// requests may run it at once: it only reads the context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "http/message.h"
#include "web/app_context.h"

namespace sablenote::web {

// The lifetime of a message whose "expiration" is missing, invalid or zero (and, under a
// maximum lifetime, below zero, unless the maximum is smaller).
inline constexpr std::chrono::nanoseconds kDefaultLifetime = std::chrono::hours{72};

// Answers one page request. Pages come from `app.pages`, never rendered here. The store is reached
// only for "r" and "m" with GET and a well-formed identifier (the message page reads and deletes in
// one atomic step; any other text gets the not-found page) and for a creation; a store failure
// answers 503, and never ends the process. A message that the message page cannot open was put
// back by the store: the answer is 500 with a page that says to try again later. A creation
// whose sealed value would exceed `app.maxMessageBytes` gets 413, and one that the body budget
// (Request::reserve) has no room for gets 503 with "Retry-After: 1"; neither stores anything. Who
// may create, and how often, is asked first (web/creators.h): without a creator when one is
// needed, the home page and a creation get 401; over the rate, a creation gets 429.
// The request is taken by value, so the coroutine owns what it reads whenever it is resumed; `app`
// is a reference because the context outlives every request.
// REQUIRES: `app.redisSession` set whenever the request may reach the store.
boost::asio::awaitable<http::Response> indexHandler(http::Request request, const AppContext& app);

}  // namespace sablenote::web
