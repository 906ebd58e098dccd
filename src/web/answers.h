// The answers that the page handlers share (handlers.h): the page from the page cache, the
// not-found, bad-request, unavailable and no-room answers, and the counting of a lookup.
// Pure functions over the context; safe from any number of requests at once.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "http/message.h"
#include "web/app_context.h"
#include "web/view.h"

namespace sablenote::metrics {
class LaneMetrics;
}

namespace sablenote::web {

using Header = std::pair<std::string, std::string>;
inline const Header kNoStore{"Cache-Control", "no-store"};

// The not-found answer: 404 with Location "/", and for GET and HEAD the one-line link back home.
http::Response notFound(const std::string& method);

// The bad-request answer of a creation: 400 with Location "/", no body.
http::Response badRequest();

// A plain-text answer that browsers must not sniff into anything else.
http::Response plainText(unsigned status, std::string body);

// 503: the store failed (it has logged why).
http::Response unavailable();

// 503 with Retry-After: the body budget has no room for what the request would hold now.
http::Response noRoom();

// A page's answer without its body: status 200, its headers (never cached with `noStore`), and the
// debug line "request on <page>".
http::Response pageAnswer(const AppContext& app, const IndexResponse& view, bool noStore);

// The page `view` from the pages rendered at start-up (only its slot is filled here), status 200;
// with `noStore`, never cached. Writes the debug line "request on <page>".
http::Response cachedPage(const AppContext& app, const IndexResponse& view, bool noStore);

// Asks the body budget for `bytes` in all; unset (a test's request): no budget.
bool reserve(const http::Request& request, std::size_t bytes);

// Counts what a lookup of the confirmation or message page found.
struct Lookup {
  bool found = false;
  bool openFailed = false;
  bool openedWithPrevious = false;
};
void countLookup(metrics::LaneMetrics* counts, PageKind kind, Lookup lookup);

}  // namespace sablenote::web
