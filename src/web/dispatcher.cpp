#include "web/dispatcher.h"

#include <optional>
#include <utility>

#include "web/answers.h"
#include "web/creators.h"
#include "web/handlers.h"
#include "web/view.h"

namespace sablenote::web {

namespace asio = boost::asio;

// Which page: the pages rendered at start-up are answered here; the confirmation page, the
// message page and the creation each have a handler of their own (handlers.h).
asio::awaitable<http::Response> indexHandler(http::Request request, const AppContext& app) {
  const std::optional<PageKind> kind = pageKindOf(request.page);
  if (kind == PageKind::kHome && !mayShowForm(request, app)) co_return loginRequiredPage(app);
  if (kind == PageKind::kHome || kind == PageKind::kAbout) {
    co_return cachedPage(app, {.AppName = app.appName, .Page = request.page, .kind = *kind}, false);
  }
  const bool lookup = request.method == "GET" && !request.arg1.empty();
  if (kind == PageKind::kConfirm && lookup)
    co_return co_await confirmationPage(std::move(request), app);
  if (kind == PageKind::kMessage && lookup) co_return co_await messagePage(std::move(request), app);
  // A POST reads the message page when "OUI" posts, or a passphrase answers.
  if (kind == PageKind::kMessage && request.method == "POST" && !request.arg1.empty() &&
      (app.revealByPost || app.passphrases)) {
    co_return co_await messagePage(std::move(request), app);
  }
  if (request.page == kCreatePage && request.method == "POST") {
    co_return co_await createMessage(std::move(request), app);
  }
  co_return notFound(request.method);
}

}  // namespace sablenote::web
