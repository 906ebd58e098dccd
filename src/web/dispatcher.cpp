#include "web/dispatcher.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/duration.h"
#include "common/html.h"
#include "http/content_type.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "secret/cipher.h"
#include "secret/identifier.h"
#include "secret/key_set.h"
#include "store/client.h"
#include "store/store.h"
#include "web/creators.h"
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

// The answer to a creation that the body budget has no room for now: as for a body that does not
// fit, the sender may try again in a second.
http::Response noRoom() {
  http::Response response = plainText(503, "503 Service Unavailable\n");
  response.headers.emplace_back("Retry-After", "1");
  return response;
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

// The copies of the sealed value that storing it may hold at once: the command's arguments, a copy
// kept for a resend (cluster, sentinel), the formatted request and the connection's write buffer.
constexpr std::size_t kStoreCopies = 4;

// The bytes that a creation holds at its peak, for a body of `body` bytes whose sealed value has
// `sealed` bytes. In turn: the body and the form decoded from it (decoding never lengthens, so
// at most 2 x body); the text beside its escaped form (at most body + escaped); the escaped text
// beside the sealed one; the store's copies. The body is dropped once decoded, the form once
// escaped, the escaped text once sealed (store.cpp), so each step holds only what it names.
std::size_t creationPeak(std::size_t body, std::size_t sealed) {
  return std::max(2 * body, kStoreCopies * sealed);
}

// Asks the body budget for `bytes` in all; unset (a test's request): no budget.
bool reserve(const http::Request& request, std::size_t bytes) {
  return !request.reserve || request.reserve(bytes);
}

// The first value of `name`, moved out of `form`; the empty text when there is none.
std::string takeFirst(FormValues& form, std::string_view name) {
  const auto it = form.values.find(name);
  if (it == form.values.end() || it->second.empty()) return {};
  return std::move(it->second.front());
}

// The request is taken by value: it lives in this coroutine's frame for as long as the coroutine
// runs. `app` may be a reference because the context outlives every request (app_context.h).
// What a creation holds is taken from the body budget before it is made (creationPeak): a
// creation without room gets 503 with Retry-After, one whose sealed value would exceed the
// ceiling gets 413; neither stores anything.
asio::awaitable<http::Response> createMessage(http::Request request, const AppContext& app) {
  Admission admitted = admitCreation(request, app);
  if (admitted.refused) co_return std::move(*admitted.refused);
  const std::size_t bodySize = request.body.size();
  if (!reserve(request, 2 * bodySize)) co_return noRoom();
  auto form = parseForm(request);
  std::string().swap(request.body);
  if (!form) {
    log::print("ParseForm() err:", form.error());
    co_return badRequest();
  }
  std::string given = takeFirst(*form, "textarea");
  if (given.empty()) co_return badRequest();
  const auto lifetime = lifetimeOf(form->first("expiration"), app);
  form->values.clear();
  const std::size_t sealedSize = secret::sealedSize(htmlEscapedSize(given));
  if (sealedSize > app.maxMessageBytes) {
    log::print("a message was refused: sealed it would take", sealedSize,
               "bytes, over MAX_MESSAGE_BYTES", app.maxMessageBytes);
    co_return plainText(413, "413 message too large\n");
  }
  if (!reserve(request, creationPeak(bodySize, sealedSize))) {
    log::print("a creation was refused: the body budget has no room for its", sealedSize,
               "bytes sealed");
    co_return noRoom();
  }
  std::string text = htmlEscape(given);
  std::string().swap(given);

  // addMessage logs its own failures: the store's answer 503, the random source's 500.
  auto uid = co_await store::addMessage(std::move(text), app.keys->load(), *app.redisSession,
                                        lifetime, app.debugMode, request.deadline,
                                        admitted.rate ? &*admitted.rate : nullptr);
  if (!uid) {
    if (uid.error().kind == Error::Kind::kRefused) co_return overRate(admitted, app);
    if (uid.error().kind == Error::Kind::kUnavailable) co_return unavailable();
    co_return plainText(500, std::string(kInternalErrorBody));
  }
  if (app.metrics) app.metrics->messageCreated();
  co_return http::Response{.status = 200,
                           .headers = {{"Content-Type", std::string(http::kJsonType)}, kNoStore},
                           .body = creationReply(*uid)};
}

// The message page's take, run on its own so that the reader gets an answer by the request's
// deadline however long the store takes: the "getdel", once written, is waited for until its
// reply comes (store::takeMessage). Should the deadline come first, the reader gets the 503 page,
// and a message that the take finds afterwards goes back to the store.
// It holds the client's pending work (store::Client::Hold) from before the "getdel" until the
// message is written to its reader or on its way back, so that a drain waits for it.
struct PendingTake {
  explicit PendingTake(store::Client& client) : ready(client.executor()), hold(client.hold()) {}
  std::optional<Result<store::Message>> result;
  bool abandoned = false;  // nobody waits for the result any more
  asio::steady_timer ready;
  store::Client::Hold hold;
};

asio::awaitable<void> take(std::shared_ptr<PendingTake> pending, std::string uid,
                           secret::KeySnapshot keys, store::Client& client, bool debugMode,
                           std::chrono::steady_clock::time_point deadline) {
  auto taken = co_await store::takeMessage(uid, std::move(keys), client, debugMode, deadline);
  if (!pending->abandoned) {
    pending->result = std::move(taken);
    pending->ready.cancel();
  } else if (taken && taken->found && !taken->openFailed) {
    store::putBackLater(std::move(uid), std::move(taken->sealed), taken->pttl, taken->takenAt,
                        client, "a message found after its reader was answered");
  }
}

// The take, with its result by `deadline` or none: the take goes on, and puts back what it finds.
asio::awaitable<std::shared_ptr<PendingTake>> takeInTime(
    const std::string& uid, const AppContext& app, std::chrono::steady_clock::time_point deadline) {
  store::Client& client = *app.redisSession;
  auto pending = std::make_shared<PendingTake>(client);
  asio::co_spawn(client.executor(),
                 take(pending, uid, app.keys->load(), client, app.debugMode, deadline),
                 log::ExitOnException{"redis: a message read failed"});
  // However this wait ends (this coroutine may be destroyed), the take is told.
  struct Leave {
    PendingTake& pending;
    ~Leave() { pending.abandoned = true; }
  } leave{*pending};
  if (!pending->result) {
    pending->ready.expires_at(deadline);
    co_await pending->ready.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!pending->result) {
    log::print("redis: no answer by the request's deadline; a message found later goes back");
  }
  co_return pending;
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
    counts.messageOpened(message.openedWithPrevious ? metrics::OpeningKey::kPrevious
                                                    : metrics::OpeningKey::kCurrent);
  }
}

}  // namespace

asio::awaitable<http::Response> indexHandler(http::Request request, const AppContext& app) {
  const std::optional<PageKind> kind = pageKindOf(request.page);
  const bool isLookup = kind == PageKind::kConfirm || kind == PageKind::kMessage;
  if (kind == PageKind::kHome && !mayShowForm(request, app)) co_return loginRequiredPage(app);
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
    // The confirmation page only asks whether the message is there, never reading its value: its
    // cost does not grow with the message. The message page reads and deletes in one step, so of
    // two readers of one message exactly one gets its text.
    Result<store::Message> message = Error{};
    std::shared_ptr<PendingTake> taken;  // the message page's take
    if (kind == PageKind::kConfirm) {
      Result<bool> stored =
          co_await store::hasMessage(view.Arg1, *app.redisSession, app.debugMode, request.deadline);
      if (stored) {
        message = store::Message{.found = *stored, .text = {}, .openFailed = false};
      } else {
        message = stored.error();
      }
    } else {
      taken = co_await takeInTime(view.Arg1, app, request.deadline);
      if (!taken->result) co_return unavailable();
      message = std::move(*taken->result);
    }
    if (!message) co_return unavailable();  // the store has logged the failure
    if (app.metrics) count(*app.metrics, *kind, *message);
    if (!message->found) {
      view.NotFound = true;
    } else if (kind == PageKind::kMessage && message->openFailed) {
      co_return openFailedPage(app, std::move(view));
    } else if (kind == PageKind::kMessage) {
      view.Data = std::move(message->text);
      http::Response page = cachedPage(app, view, true);
      // Delivered, or put back: a page that did not reach its reader gives the message back.
      // The take's hold goes with the page: a drain waits until it is written or put back.
      page.onWritten = [uid = std::move(view.Arg1), sealed = std::move(message->sealed),
                        pttl = message->pttl, takenAt = message->takenAt, client = app.redisSession,
                        held = std::move(taken)](bool delivered) mutable {
        if (delivered) return;
        store::putBackLater(std::move(uid), std::move(sealed), pttl, takenAt, *client,
                            "a message whose page did not reach its reader");
      };
      co_return page;
    }
    co_return cachedPage(app, view, true);
  }
  if (request.page == kCreatePage && request.method == "POST") {
    co_return co_await createMessage(std::move(request), app);
  }
  co_return notFound(request.method);
}

}  // namespace sablenote::web
