/*
 * Seals a new message under a passphrase, and takes a reader's answer through to an outcome. In
 * both cases the derivation's parameters come first, fresh or read from the marker, since their
 * cost tells how much memory to reserve before the pool derives the key. A check then reads the
 * stored message and tries the key on it; an answer that does not open it, or an empty one, is
 * counted, and the count decides between another try and destroying the message. answerTo() turns
 * the outcomes that messagePage() does not handle itself into responses.
 */
#include "web/passphrase_check.h"

#include <string_view>
#include <utility>

#include "log/log.h"
#include "metrics/metrics.h"
#include "secret/key_set.h"
#include "store/store.h"
#include "web/answers.h"
#include "web/derivation_pool.h"
#include "web/form.h"
#include "web/page_cache.h"

namespace sablenote::web {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPassphraseField = "passphrase";

// The bytes a check or a sealing holds at its peak besides the derivation: the body and its form.
std::size_t formBytes(const http::Request& request) { return 2 * request.body.size(); }

// Wipes every value of `form`, then empties it.
void wipe(FormValues& form) {
  for (auto& [name, values] : form.values) {
    for (std::string& value : values) secret::wipe(value);
  }
  form.values.clear();
}

void count(const AppContext& app, metrics::PassphraseOutcome outcome) {
  if (app.metrics) app.metrics->passphraseAttempt(outcome);
}

// Leaves the key default-constructed; only the right answer sets it afterwards.
PassphraseCheck outcome(PassphraseCheck::Outcome what, int attemptsLeft = 0) {
  PassphraseCheck check;
  check.outcome = what;
  check.attemptsLeft = attemptsLeft;
  return check;
}

}  // namespace

asio::awaitable<Result<SealedUnderPassphrase>> sealUnderPassphrase(const std::string& text,
                                                                   std::string passphrase,
                                                                   const http::Request& request,
                                                                   std::size_t heldBytes,
                                                                   const AppContext& app) {
  auto protection = secret::newProtection();
  if (!protection) {
    // The passphrase stays here until derive() takes it by move, so each exit before that wipes
    // it.
    secret::wipe(passphrase);
    log::print(protection.error());
    co_return protection.error();
  }
  if (!reserve(request, heldBytes + protection->cost.memoryBytes)) {
    secret::wipe(passphrase);
    log::print("a creation was refused: the body budget has no room for a key derivation");
    Error noRoom{"no room for a key derivation"};
    // answerTo(const Error&) tells a shortage that may pass from a real failure by this kind
    // alone: 503 instead of 500.
    noRoom.kind = Error::Kind::kUnavailable;
    co_return noRoom;
  }
  auto key = co_await app.derivations->derive(std::move(passphrase), *protection, request.deadline,
                                              app.metrics);
  if (!key) {
    log::print(key.error());
    co_return key.error();
  }
  auto sealed = secret::sealInner(text, *key);
  if (!sealed) co_return sealed.error();  // the cipher has logged it
  // The marker must come from the same protection that derived the key, or a later check would
  // derive another key and the right passphrase would not open the message.
  co_return SealedUnderPassphrase{.innerSealed = std::move(*sealed),
                                  .marker = secret::formatMarker(*protection)};
}

asio::awaitable<PassphraseCheck> checkPassphrase(http::Request& request, const std::string& uid,
                                                 const std::string& marker, const AppContext& app) {
  using Outcome = PassphraseCheck::Outcome;
  // Taken before the body is wiped, since it is computed from the body's size and still needed at
  // the reservation below.
  const std::size_t held = formBytes(request);
  auto form = parseForm(request);
  secret::wipe(request.body);
  if (!form) {
    // Not the decoder's text: it may quote a piece of the passphrase.
    log::print("a passphrase answer was refused: its form does not decode");
    co_return outcome(Outcome::kBadRequest);
  }
  // A missing field stays an empty passphrase and ends as a wrong answer. Of a repeated field the
  // first value counts, and wipe() clears the others.
  std::string passphrase;
  if (auto it = form->values.find(kPassphraseField);
      it != form->values.end() && !it->second.empty()) {
    passphrase = std::move(it->second.front());
  }
  wipe(*form);
  if (passphrase.size() > secret::kMaxPassphraseBytes) {
    secret::wipe(passphrase);
    co_return outcome(Outcome::kBadRequest);
  }
  const auto protection = secret::parseMarker(marker);
  if (!protection) {
    secret::wipe(passphrase);
    log::print("a protected message's marker cannot be read; the message stays");
    co_return outcome(Outcome::kOpenFailed);
  }

  // An empty answer is a wrong one, and costs no derivation.
  std::optional<secret::DerivedKey> key;
  if (!passphrase.empty()) {
    if (!reserve(request, held + protection->cost.memoryBytes)) {
      secret::wipe(passphrase);
      log::print("a passphrase was not checked: the body budget has no room for a derivation");
      co_return outcome(Outcome::kBusy);
    }
    auto derived = co_await app.derivations->derive(std::move(passphrase), *protection,
                                                    request.deadline, app.metrics);
    if (!derived) {
      log::print(derived.error());
      // Neither outcome reaches countWrongAnswer(), so a reader loses no attempt to a busy pool or
      // a failed derivation.
      co_return outcome(derived.error().kind == Error::Kind::kUnavailable ? Outcome::kBusy
                                                                          : Outcome::kInternal);
    }
    key = std::move(*derived);
  }

  // The value is read, not taken: a wrong answer leaves it where it is.
  auto stored = co_await store::getMessage(uid, app.keys->load(), *app.redisSession, app.debugMode,
                                           request.deadline);
  if (!stored) co_return outcome(Outcome::kUnavailable);  // the store has logged it
  // An empty answer comes through here too, so nothing is counted against a message that is gone
  // or whose outer layer does not open.
  if (!stored->found) co_return outcome(Outcome::kGone);
  if (stored->openFailed) co_return outcome(Outcome::kOpenFailed);
  if (key) {
    std::optional<std::string> opened = secret::openInner(stored->text, *key);
    if (opened) {
      // This opening only proves the key. The caller takes the message afterwards and opens it
      // again with the same key.
      secret::wipe(*opened);
      count(app, metrics::PassphraseOutcome::kRight);
      PassphraseCheck right = outcome(Outcome::kRight);
      right.key = std::move(*key);
      co_return right;
    }
  }

  auto wrong = co_await store::countWrongAnswer(uid, *app.redisSession, request.deadline);
  if (!wrong) co_return outcome(Outcome::kUnavailable);  // the store has logged it
  // With a limit of 3, counts 1 and 2 leave 2 and 1 answers; count 3, or a higher one from answers
  // checked at the same time, goes on to destroy.
  if (*wrong < app.passphraseAttempts) {
    count(app, metrics::PassphraseOutcome::kWrong);
    co_return outcome(Outcome::kWrong, app.passphraseAttempts - static_cast<int>(*wrong));
  }
  auto destroyed = co_await store::destroyMessage(uid, *app.redisSession, request.deadline);
  if (!destroyed) co_return outcome(Outcome::kUnavailable);  // the store has logged it
  count(app, metrics::PassphraseOutcome::kDestroyed);
  log::print("a protected message was destroyed after", app.passphraseAttempts, "wrong answers");
  co_return outcome(Outcome::kDestroyed);
}

http::Response answerTo(const PassphraseCheck& check, const AppContext& app, IndexResponse view) {
  using Outcome = PassphraseCheck::Outcome;
  // The view comes from the message page; without this change of kind the cache would pick among
  // the message pages, which have no passphrase form.
  view.kind = PageKind::kConfirm;
  switch (check.outcome) {
    case Outcome::kWrong: {
      view.Protected = true;
      view.AttemptsLeft = check.attemptsLeft;
      http::Response page = cachedPage(app, view, true);
      page.status = 403;
      return page;
    }
    case Outcome::kDestroyed: {
      view.Destroyed = true;
      http::Response page = cachedPage(app, view, true);
      page.status = 410;
      return page;
    }
    case Outcome::kBadRequest:
      return badRequest();
    case Outcome::kBusy:
      return noRoom();
    case Outcome::kUnavailable:
      return unavailable();
    // messagePage() handles the first three itself, so of these only kInternal is expected here.
    case Outcome::kRight:
    case Outcome::kGone:
    case Outcome::kOpenFailed:
    case Outcome::kInternal:
      break;
  }
  return plainText(500, "Internal Server Error\n");
}

http::Response answerTo(const Error& failure) {
  if (failure.kind == Error::Kind::kUnavailable) return noRoom();
  return plainText(500, "Internal Server Error\n");
}

}  // namespace sablenote::web
