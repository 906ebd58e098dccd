#include "web/dispatcher.h"

#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "store/store.h"
#include "web/duration.h"
#include "web/form.h"
#include "web/html.h"
#include "web/json.h"
#include "web/page_cache.h"
#include "web/templates.h"
#include "web/view.h"

namespace sablenote::web {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kNotFoundBody = "<a href=\"/\">Not Found</a>.\n\n";
constexpr std::string_view kUnavailableBody =
    "Service momentanément indisponible, réessayez plus tard.\n";
constexpr std::string_view kInternalErrorBody = "Internal Server Error\n";

using Header = std::pair<std::string, std::string>;
const Header kNoStore{"Cache-Control", "no-store"};

http::Response notFound(const std::string& method) {
  http::Response response{.status = 404, .headers = {{"Location", "/"}}, .body = {}};
  if (method == "GET" || method == "HEAD") {
    response.headers.emplace_back("Content-Type", kHtmlType);
    response.body = kNotFoundBody;  // the front drops it for HEAD
  }
  return response;
}

http::Response badRequest() { return {.status = 400, .headers = {{"Location", "/"}}, .body = {}}; }

// A plain-text answer that browsers must not sniff into anything else.
http::Response plainText(unsigned status, std::string body) {
  return {
      .status = status,
      .headers = {{"Content-Type", std::string(kTextType)}, {"X-Content-Type-Options", "nosniff"}},
      .body = std::move(body)};
}

http::Response unavailable() {
  return {.status = 503,
          .headers = {{"Content-Type", std::string(kTextType)}},
          .body = std::string(kUnavailableBody)};
}

// The page from the pages rendered at start-up: only the slot is filled per request.
std::string cachedPage(const PageCache& pages, const IndexResponse& view) {
  if (view.Page == "about") return pages.about();
  if (view.Page == "r") return view.NotFound ? pages.confirmNotFound() : pages.confirm(view.Arg1);
  if (view.Page == "m") {
    return view.NotFound ? pages.messageNotFound() : pages.message(view.Data.value_or(""));
  }
  return pages.home();
}

// Renders the whole page into memory first, so that a failure can still be answered with 500.
http::Response renderPage(const AppContext& app, const IndexResponse& view, bool noStore) {
  if (app.debugMode) {
    if (view.Page.empty()) {
      log::print("request on /");
    } else {
      log::print("request on", view.Page);
    }
  }
  Result<std::string> page = app.pages ? cachedPage(*app.pages, view) : render(*app.tpl, view);
  if (!page) return plainText(500, page.error().text + "\n");
  http::Response response{.status = 200,
                          .headers = {{"Content-Type", std::string(kHtmlType)}},
                          .body = std::move(*page)};
  if (noStore) response.headers.push_back(kNoStore);
  return response;
}

// The lifetime that the "expiration" field asks for; the default when it is invalid or zero.
std::chrono::nanoseconds lifetimeOf(std::string_view expiration, bool debugMode) {
  const auto parsed = parseDuration(htmlEscape(expiration));
  if (parsed && parsed->count() != 0) return *parsed;
  if (debugMode) log::print(parsed ? std::string("<nil>") : parsed.error().text);
  return kDefaultLifetime;
}

asio::awaitable<http::Response> createMessage(const http::Request& request, const AppContext& app) {
  const auto form = parseForm(request);
  if (!form) {
    log::print("ParseForm() err:", form.error());
    co_return badRequest();
  }
  const std::string text = htmlEscape(form->first("textarea"));
  if (text.empty()) co_return badRequest();
  const auto lifetime = lifetimeOf(form->first("expiration"), app.debugMode);

  // addMessage logs its own failures: the store's answer 503, the random source's 500.
  auto uid =
      co_await store::addMessage(text, app.encryptKey, *app.redisSession, lifetime, app.debugMode);
  if (!uid) {
    if (uid.error().kind == Error::Kind::unavailable) co_return unavailable();
    co_return plainText(500, std::string(kInternalErrorBody));
  }
  co_return http::Response{.status = 200,
                           .headers = {{"Content-Type", std::string(kJsonType)}, kNoStore},
                           .body = creationReply(*uid)};
}

}  // namespace

asio::awaitable<http::Response> indexHandler(const http::Request& request, const AppContext& app) {
  const std::string& page = request.page;
  const std::string& arg1 = request.arg1;
  IndexResponse view{.AppName = app.appName, .Page = page, .Arg1 = arg1};

  if (page.empty() || page == "home" || page == "about") {
    co_return renderPage(app, view, false);
  }
  if ((page == "r" || page == "m") && request.method == "GET" && !arg1.empty()) {
    // The confirmation page only looks; the message page reads and deletes in one step, so of
    // two readers of one message exactly one gets its text.
    Result<store::Message> message = Error{};
    if (page == "r") {
      message = co_await store::getMessage(arg1, app.encryptKey, *app.redisSession, app.debugMode);
    } else {
      message = co_await store::takeMessage(arg1, app.encryptKey, *app.redisSession, app.debugMode);
    }
    if (!message) co_return unavailable();  // the store has logged the failure
    if (!message->found) {
      view.NotFound = true;
    } else if (page == "m") {
      view.Data = std::move(message->text);
    }
    co_return renderPage(app, view, true);
  }
  if (page == "create" && request.method == "POST") {
    co_return co_await createMessage(request, app);
  }
  co_return notFound(request.method);
}

}  // namespace sablenote::web
