// GET /r/<id>: the confirmation page, which asks before the message is read.
#include <string>
#include <utility>

#include "log/log.h"
#include "secret/identifier.h"
#include "store/store.h"
#include "web/answers.h"
#include "web/handlers.h"

namespace sablenote::web {

namespace asio = boost::asio;

// Only asks whether the message is there ("exists"), never reading its value: its cost does not
// grow with the message. A text that no identifier can be names no message and never reaches the
// store: it may name another application's key there.
asio::awaitable<http::Response> confirmationPage(http::Request request, const AppContext& app) {
  IndexResponse view{.AppName = app.appName,
                     .Page = std::move(request.page),
                     .kind = PageKind::kConfirm,
                     .Arg1 = std::move(request.arg1)};
  bool stored = false;
  if (secret::isWellFormedIdentifier(view.Arg1) && app.passphrases) {
    // With passphrases, whether the message is protected comes in the same write: its form then
    // asks for the passphrase.
    Result<store::Presence> presence = co_await store::lookUpMessage(
        view.Arg1, *app.redisSession, app.debugMode, request.deadline);
    if (!presence) co_return unavailable();  // the store has logged the failure
    stored = presence->found;
    view.Protected = presence->marker.has_value();
  } else if (secret::isWellFormedIdentifier(view.Arg1)) {
    Result<bool> found =
        co_await store::hasMessage(view.Arg1, *app.redisSession, app.debugMode, request.deadline);
    if (!found) co_return unavailable();  // the store has logged the failure
    stored = *found;
  } else if (app.debugMode) {
    log::print(view.Arg1, "does not exist");
  }
  countLookup(app.metrics, PageKind::kConfirm, {.found = stored});
  view.NotFound = !stored;
  co_return cachedPage(app, view, true);
}

}  // namespace sablenote::web
