// GET /m/<id>: the message page, which takes the message out of the store and shows it once.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "log/log.h"
#include "secret/identifier.h"
#include "secret/key_set.h"
#include "secret/passphrase.h"
#include "store/client.h"
#include "store/delivery.h"
#include "store/store.h"
#include "web/answers.h"
#include "web/handlers.h"
#include "web/page_cache.h"
#include "web/passphrase_check.h"

namespace sablenote::web {

namespace asio = boost::asio;

namespace {

// The copies of a sealed value that reading it may hold at once: the parser's buffer, the parsed
// reply and our copy of it while it is parsed; then the value kept for a put-back, beside the text
// that opening it makes (half its size) and the bytes decoded on the way (as many).
constexpr std::size_t kReadCopies = 3;
// The page around the text, and what the request holds besides.
constexpr std::size_t kReadOverhead = 64 * 1024;
// The sealed size whose room a read makes before it takes: most messages are taken in one step,
// and a larger one costs a second (store::Taken::needsRoom).
constexpr std::size_t kFirstRoom = 64 * 1024;

// The bytes that reading a sealed value of `sealed` bytes holds at its peak.
std::size_t readPeak(std::size_t sealed) { return kReadCopies * sealed + kReadOverhead; }

// The lifetime that a message whose own is unknown gets should it go back: the longest one allowed,
// or the default.
std::chrono::milliseconds unknownLifetime(const AppContext& app) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      app.maxLifetime.value_or(store::kUnknownLifetime));
}

// The page's text reached its reader: the ticket is delivered; otherwise the message goes back.
class TicketDelivery final : public http::Delivery {
 public:
  explicit TicketDelivery(store::DeliveryTicket ticket) : ticket_(std::move(ticket)) {}
  void delivered() override { ticket_.delivered(); }

 private:
  store::DeliveryTicket ticket_;
};

// The page of a message that was found but could not be opened: it was put back, the reader may
// try again later. Never cached.
http::Response openFailedPage(const AppContext& app, IndexResponse view) {
  view.OpenFailed = true;
  http::Response response = cachedPage(app, view, true);
  response.status = 500;
  return response;
}

// The question of a protected message, with its passphrase field: nothing is taken.
http::Response protectedQuestion(const AppContext& app, IndexResponse view) {
  view.kind = PageKind::kConfirm;
  view.Protected = true;
  return cachedPage(app, view, true);
}

http::Response notFoundPage(const AppContext& app, IndexResponse view) {
  view.NotFound = true;
  return cachedPage(app, view, true);
}

// The message page with `text`, which goes out between the page's head and tail and carries the
// ticket: the message is delivered once the text is written, and goes back otherwise.
http::Response textPage(const AppContext& app, const IndexResponse& view, std::string text,
                        store::DeliveryTicket ticket) {
  http::Response page = pageAnswer(app, view, true);
  const PageCache::Frame frame = app.pages.messageFrame();
  page.bodyHead = frame.head;
  page.body = std::move(text);
  page.bodyTail = frame.tail;
  page.delivery = std::make_unique<TicketDelivery>(std::move(ticket));
  return page;
}

}  // namespace

// Reads and deletes in one step, so of two readers of one message exactly one gets its text. The
// room that reading it takes is held from the body budget first: a reader without room gets 503
// with Retry-After and the message stays.
asio::awaitable<http::Response> messagePage(http::Request request, const AppContext& app) {
  // Revealed by POST only: a GET (an old link, a scanner that follows links) gets the question.
  if (app.revealByPost && request.method != "POST") {
    co_return co_await confirmationPage(std::move(request), app);
  }
  // A drain waits for this page from its first store call on: a reader whose store is frozen
  // still gets its answer (the ticket holds it afterwards).
  const store::Client::Hold hold = app.redisSession->hold();
  IndexResponse view{.AppName = app.appName,
                     .Page = std::move(request.page),
                     .kind = PageKind::kMessage,
                     .Arg1 = std::move(request.arg1)};
  // A text that no identifier can be names no message, and never reaches the store.
  if (!secret::isWellFormedIdentifier(view.Arg1)) {
    if (app.debugMode) log::print(view.Arg1, "does not exist");
    countLookup(app.metrics, PageKind::kMessage, {});
    co_return notFoundPage(app, std::move(view));
  }
  // A protected message is taken only once its passphrase has opened it; a GET gets the question
  // with the passphrase field, and takes nothing.
  std::optional<secret::DerivedKey> innerKey;
  if (app.passphrases) {
    Result<store::Presence> presence = co_await store::lookUpMessage(
        view.Arg1, *app.redisSession, app.debugMode, request.deadline);
    if (!presence) co_return unavailable();  // the store has logged the failure
    if (presence->found && presence->marker) {
      if (request.method != "POST") co_return protectedQuestion(app, std::move(view));
      PassphraseCheck check = co_await checkPassphrase(request, view.Arg1, *presence->marker, app);
      switch (check.outcome) {
        case PassphraseCheck::Outcome::kRight:
          innerKey = std::move(check.key);
          break;
        case PassphraseCheck::Outcome::kGone:
          countLookup(app.metrics, PageKind::kMessage, {});
          co_return notFoundPage(app, std::move(view));
        case PassphraseCheck::Outcome::kOpenFailed:
          countLookup(app.metrics, PageKind::kMessage, {.found = true, .openFailed = true});
          co_return openFailedPage(app, std::move(view));
        default:
          co_return answerTo(check, app, std::move(view));
      }
    }
  }
  // The room for a message of up to kFirstRoom sealed bytes is made before the take; a larger one
  // is left where it is, and taken once the room for its size is made.
  auto take = [&](std::size_t room) {
    return store::takeMessage(view.Arg1, app.keys->load(), *app.redisSession, app.debugMode,
                              request.deadline, unknownLifetime(app), room);
  };
  if (!reserve(request, readPeak(kFirstRoom))) {
    log::print("a message page was refused: the body budget has no room for a read");
    co_return noRoom();
  }
  Result<store::Taken> taken = co_await take(kFirstRoom);
  if (taken && taken->needsRoom > 0) {
    const std::size_t size = taken->needsRoom;
    if (!reserve(request, readPeak(size))) {
      log::print("a message page was refused: the body budget has no room for its", size,
                 "bytes sealed");
      co_return noRoom();
    }
    taken = co_await take(size);
    if (taken && taken->needsRoom > 0) {
      // Values are never rewritten: another one took its place meanwhile. It stays.
      log::print("a message page was refused: its message grew while its room was made");
      co_return noRoom();
    }
  }
  if (!taken) co_return unavailable();  // the store has logged the failure
  countLookup(app.metrics, PageKind::kMessage,
              {.found = taken->found,
               .openFailed = taken->openFailed,
               .openedWithPrevious = taken->openedWithPrevious});
  if (!taken->found) co_return notFoundPage(app, std::move(view));
  if (taken->openFailed) co_return openFailedPage(app, std::move(view));
  if (innerKey) {
    std::optional<std::string> opened = secret::openInner(taken->text, *innerKey);
    if (!opened) {
      // Another value took its place since the check: it goes back, unread.
      taken->ticket.putBack("a protected message that its passphrase no longer opens");
      co_return openFailedPage(app, std::move(view));
    }
    // Its marker and count go once it is read; until then, a put-back finds them in place.
    taken->ticket.removeOnDelivery({store::markerKey(view.Arg1), store::triesKey(view.Arg1)});
    co_return textPage(app, view, std::move(*opened), std::move(taken->ticket));
  }
  co_return textPage(app, view, std::move(taken->text), std::move(taken->ticket));
}

}  // namespace sablenote::web
