#include "web/dispatcher.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/duration.h"
#include "common/html.h"
#include "http/content_type.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "secret/identifier.h"
#include "store/store.h"
#include "web/form.h"
#include "web/json.h"
#include "web/page_cache.h"
#include "web/view.h"

namespace sablenote::web {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotFoundBody = "<a href=\"/\">Not Found</a>.\n\n";
constexpr std::string_view kUnavailableBody =
    "Service momentanément indisponible, réessayez plus tard.\n";
constexpr std::string_view kInternalErrorBody = "Internal Server Error\n";

using Header = std::pair<std::string, std::string>;
const Header kNoStore{"Cache-Control", "no-store"};

http::Response notFound(const std::string& method) {
  http::Response response{.status = 404, .headers = {{"Location", "/"}}, .body = {}};
  if (method == "GET" || method == "HEAD") {
    response.headers.emplace_back("Content-Type", http::kHtmlType);
    response.body = kNotFoundBody;  // the front drops it for HEAD
  }
  return response;
}

http::Response badRequest() { return {.status = 400, .headers = {{"Location", "/"}}, .body = {}}; }

// A plain-text answer that browsers must not sniff into anything else.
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

// The page from the pages rendered at start-up: only its slot is filled here.
http::Response cachedPage(const AppContext& app, const IndexResponse& view, bool noStore) {
  if (app.debugMode) {
    if (view.Page.empty()) {
      log::print("request on /");
    } else {
      log::print("request on", view.Page);
    }
  }
  http::Response response{.status = 200,
                          .headers = {{"Content-Type", std::string(http::kHtmlType)}},
                          .body = app.pages.page(view)};
  if (noStore) response.headers.push_back(kNoStore);
  return response;
}

// The lifetime that the "expiration" field asks for; the default when it is invalid or zero.
// Under a maximum: at most the maximum, and for zero or below the default or the maximum, the
// smaller.
std::chrono::nanoseconds lifetimeOf(std::string_view expiration, const AppContext& app) {
  const auto parsed = parseDuration(htmlEscape(expiration));
  std::chrono::nanoseconds lifetime = kDefaultLifetime;
  if (parsed && parsed->count() != 0) {
    lifetime = *parsed;
  } else if (app.debugMode) {
    log::print(parsed ? std::string("<nil>") : parsed.error().text);
  }
  if (!app.maxLifetime) return lifetime;
  if (lifetime.count() <= 0) lifetime = kDefaultLifetime;
  return std::min(lifetime, *app.maxLifetime);
}

// The page of a message that was found but could not be opened: it was put back, the reader may
// try again later. Never cached.
http::Response openFailedPage(const AppContext& app, IndexResponse view) {
  view.OpenFailed = true;
  http::Response response = cachedPage(app, view, true);
  response.status = 500;
  return response;
}

// The request is taken by value: it lives in this coroutine's frame for as long as the coroutine
// runs. `app` may be a reference because the context outlives every request (app_context.h).
asio::awaitable<http::Response> createMessage(http::Request request, const AppContext& app) {
  const auto form = parseForm(request);
  if (!form) {
    log::print("ParseForm() err:", form.error());
    co_return badRequest();
  }
  std::string text = htmlEscape(form->first("textarea"));
  if (text.empty()) co_return badRequest();
  const auto lifetime = lifetimeOf(form->first("expiration"), app);

  // addMessage logs its own failures: the store's answer 503, the random source's 500.
  auto uid = co_await store::addMessage(std::move(text), app.encryptKey, *app.redisSession,
                                        lifetime, app.debugMode);
  if (!uid) {
    if (uid.error().kind == Error::Kind::kUnavailable) co_return unavailable();
    co_return plainText(500, std::string(kInternalErrorBody));
  }
  if (app.metrics) app.metrics->messageCreated();
  co_return http::Response{.status = 200,
                           .headers = {{"Content-Type", std::string(http::kJsonType)}, kNoStore},
                           .body = creationReply(*uid)};
}

// Counts what a lookup found.
void count(metrics::LaneMetrics& counts, PageKind kind, const store::Message& message) {
  if (!message.found) {
    counts.messageNotFound(kind == PageKind::kConfirm ? metrics::Page::kConfirm
                                                      : metrics::Page::kMessage);
  } else if (message.openFailed) {
    counts.messageOpenFailed();
  } else if (kind == PageKind::kMessage) {
    counts.messageRead();
  }
}

}  // namespace

asio::awaitable<http::Response> indexHandler(http::Request request, const AppContext& app) {
  const std::optional<PageKind> kind = pageKindOf(request.page);
  const bool isLookup = kind == PageKind::kConfirm || kind == PageKind::kMessage;
  if (kind && !isLookup) {
    co_return cachedPage(app, {.AppName = app.appName, .Page = request.page, .kind = *kind}, false);
  }
  if (isLookup && request.method == "GET" && !request.arg1.empty()) {
    IndexResponse view{
        .AppName = app.appName, .Page = request.page, .kind = *kind, .Arg1 = request.arg1};
    // A text that no identifier can be names no message, and never reaches the store: it may
    // name another application's key there.
    if (!secret::isWellFormedIdentifier(view.Arg1)) {
      if (app.debugMode) log::print(view.Arg1, "does not exist");
      if (app.metrics) count(*app.metrics, *kind, store::Message{});
      view.NotFound = true;
      co_return cachedPage(app, view, true);
    }
    // The confirmation page only looks; the message page reads and deletes in one step, so of
    // two readers of one message exactly one gets its text.
    Result<store::Message> message = Error{};
    if (kind == PageKind::kConfirm) {
      message =
          co_await store::getMessage(view.Arg1, app.encryptKey, *app.redisSession, app.debugMode);
    } else {
      message =
          co_await store::takeMessage(view.Arg1, app.encryptKey, *app.redisSession, app.debugMode);
    }
    if (!message) co_return unavailable();  // the store has logged the failure
    if (app.metrics) count(*app.metrics, *kind, *message);
    if (!message->found) {
      view.NotFound = true;
    } else if (kind == PageKind::kMessage && message->openFailed) {
      co_return openFailedPage(app, std::move(view));
    } else if (kind == PageKind::kMessage) {
      view.Data = std::move(message->text);
    }
    co_return cachedPage(app, view, true);
  }
  if (request.page == kCreatePage && request.method == "POST") {
    co_return co_await createMessage(std::move(request), app);
  }
  co_return notFound(request.method);
}

}  // namespace sablenote::web
