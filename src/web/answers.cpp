/*
 * Builds the HTTP responses that the handlers return, and counts what their lookups found. The
 * fixed answers come whole from constants and arguments, while a page answer starts as status and
 * headers and gets its body from the page cache in a second step. No function keeps state between
 * calls, so they need no order among themselves.
 */
#include "web/answers.h"

#include <string_view>

#include "http/content_type.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "web/page_cache.h"

namespace sablenote::web {

namespace {

constexpr std::string_view kNotFoundBody = "<a href=\"/\">Not Found</a>.\n\n";
constexpr std::string_view kUnavailableBody =
    "Service momentanément indisponible, réessayez plus tard.\n";

}  // namespace

http::Response notFound(const std::string& method) {
  http::Response response{.status = 404, .headers = {{"Location", "/"}}, .body = {}};
  // Any other method gets the status and Location alone, with no body and no Content-Type.
  if (method == "GET" || method == "HEAD") {
    response.headers.emplace_back("Content-Type", http::kHtmlType);
    response.body = kNotFoundBody;  // the front drops it for HEAD
  }
  return response;
}

http::Response badRequest() { return {.status = 400, .headers = {{"Location", "/"}}, .body = {}}; }

http::Response plainText(unsigned status, std::string body) {
  return {.status = status,
          .headers = {{"Content-Type", std::string(http::kPlainTextType)},
                      {"X-Content-Type-Options", "nosniff"}},
          .body = std::move(body)};
}

http::Response unavailable() {
  return {.status = 503,
          .headers = {{"Content-Type", std::string(http::kPlainTextType)}},
          .body = std::string(kUnavailableBody)};
}

// As for a body that does not fit, the sender may try again in a second.
http::Response noRoom() {
  http::Response response = plainText(503, "503 Service Unavailable\n");
  response.headers.emplace_back("Retry-After", "1");
  return response;
}

http::Response pageAnswer(const AppContext& app, const IndexResponse& view, bool noStore) {
  if (app.debugMode) {
    if (view.Page.empty()) {
      log::print("request on /");
    } else {
      log::print("request on", view.Page);
    }
  }
  http::Response response{.status = 200,
                          .headers = {{"Content-Type", std::string(http::kHtmlType)}}};
  if (noStore) response.headers.push_back(kNoStore);
  return response;
}

http::Response cachedPage(const AppContext& app, const IndexResponse& view, bool noStore) {
  http::Response response = pageAnswer(app, view, noStore);
  // The view must be complete by now. One with NotFound set still goes out with status 200, not
  // through notFound().
  response.body = app.pages.page(view);
  return response;
}

bool reserve(const http::Request& request, std::size_t bytes) {
  // A later call gives the new total, not an addition: a creation with a 100-byte body and 300
  // bytes sealed asks for 200, then for max(200, 4 x 300) = 1200.
  return !request.reserve || request.reserve(bytes);
}

void countLookup(metrics::LaneMetrics* counts, PageKind kind, Lookup lookup) {
  if (!counts) return;
  // The order matters: absence is settled first, then a failed opening, so only an opened text
  // counts as read. A confirmation page that finds its message matches no branch and counts
  // nothing.
  if (!lookup.found) {
    counts->messageNotFound(kind == PageKind::kConfirm ? metrics::Page::kConfirm
                                                       : metrics::Page::kMessage);
  } else if (lookup.openFailed) {
    counts->messageOpenFailed();
  } else if (kind == PageKind::kMessage) {
    counts->messageRead();
    counts->messageOpened(lookup.openedWithPrevious ? metrics::OpeningKey::kPrevious
                                                    : metrics::OpeningKey::kCurrent);
  }
}

}  // namespace sablenote::web
