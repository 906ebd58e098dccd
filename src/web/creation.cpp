// POST /create: the creation of a message, from its form to its identifier.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/duration.h"
#include "common/html.h"
#include "http/content_type.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "secret/cipher.h"
#include "secret/key_set.h"
#include "secret/passphrase.h"
#include "store/store.h"
#include "web/answers.h"
#include "web/creators.h"
#include "web/dispatcher.h"
#include "web/form.h"
#include "web/handlers.h"
#include "web/json.h"
#include "web/passphrase_check.h"

namespace sablenote::web {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kInternalErrorBody = "Internal Server Error\n";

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

// The first value of `name`, moved out of `form`; the empty text when there is none.
std::string takeFirst(FormValues& form, std::string_view name) {
  const auto it = form.values.find(name);
  if (it == form.values.end() || it->second.empty()) return {};
  return std::move(it->second.front());
}

// Wipes every value of `form` (a passphrase among them), then empties it.
void wipeValues(FormValues& form) {
  for (auto& [name, values] : form.values) {
    for (std::string& value : values) secret::wipe(value);
  }
  form.values.clear();
}

}  // namespace

// What a creation holds is taken from the body budget before it is made (creationPeak): a
// creation without room gets 503 with Retry-After, one whose sealed value would exceed the
// ceiling gets 413; neither stores anything.
asio::awaitable<http::Response> createMessage(http::Request request, const AppContext& app) {
  Admission admitted = admitCreation(request, app);
  if (admitted.refused) co_return std::move(*admitted.refused);
  const std::size_t bodySize = request.body.size();
  if (!reserve(request, 2 * bodySize)) co_return noRoom();
  auto form = parseForm(request);
  if (app.passphrases) secret::wipe(request.body);  // it may hold a passphrase
  std::string().swap(request.body);
  if (!form) {
    // With passphrases, not the decoder's text: it may quote a piece of one.
    if (app.passphrases) {
      log::print("ParseForm() err: the form does not decode");
    } else {
      log::print("ParseForm() err:", form.error());
    }
    co_return badRequest();
  }
  std::string given = takeFirst(*form, "textarea");
  // Without passphrases the field is ignored, as any other unknown field.
  std::string passphrase = app.passphrases ? takeFirst(*form, "passphrase") : std::string();
  if (given.empty() || passphrase.size() > secret::kMaxPassphraseBytes) {
    secret::wipe(passphrase);
    if (app.passphrases) wipeValues(*form);
    co_return badRequest();
  }
  const auto lifetime = lifetimeOf(form->first("expiration"), app);
  if (app.passphrases) wipeValues(*form);
  form->values.clear();
  // A protected text is sealed twice: under its passphrase, then under the server key.
  std::size_t sealedSize = secret::sealedSize(htmlEscapedSize(given));
  if (!passphrase.empty()) sealedSize = secret::sealedSize(sealedSize);
  if (sealedSize > app.maxMessageBytes) {
    secret::wipe(passphrase);
    log::print("a message was refused: sealed it would take", sealedSize,
               "bytes, over MAX_MESSAGE_BYTES", app.maxMessageBytes);
    co_return plainText(413, "413 message too large\n");
  }
  if (!reserve(request, creationPeak(bodySize, sealedSize))) {
    secret::wipe(passphrase);
    log::print("a creation was refused: the body budget has no room for its", sealedSize,
               "bytes sealed");
    co_return noRoom();
  }
  std::string text = htmlEscape(given);
  std::string().swap(given);

  // addMessage logs its own failures: the store's answer 503, the random source's 500.
  const store::RateCount* rate = admitted.rate ? &*admitted.rate : nullptr;
  Result<std::string> uid = Error{};
  if (passphrase.empty()) {
    uid = co_await store::addMessage(std::move(text), app.keys->load(), *app.redisSession, lifetime,
                                     app.debugMode, request.deadline, rate);
  } else {
    auto sealed = co_await sealUnderPassphrase(text, std::move(passphrase), request,
                                               creationPeak(bodySize, sealedSize), app);
    std::string().swap(text);
    if (!sealed) co_return answerTo(sealed.error());  // logged where it failed
    uid = co_await store::addProtectedMessage(
        std::move(sealed->innerSealed), std::move(sealed->marker), app.keys->load(),
        *app.redisSession, lifetime, app.debugMode, request.deadline, rate);
  }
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

}  // namespace sablenote::web
