// The passphrase of a protected message: sealing a new message under one, and checking a reader's
// answer to one.
//
// Both derive the passphrase's key on the derivation pool (derivation_pool.h), never on the
// lane's thread, after holding the derivation's memory from the body budget; the cryptography
// itself is secret/passphrase.h. Neither logs the passphrase, the key nor the text, and both wipe
// the passphrase, wherever the request held it, once it is used.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/result.h"
#include "http/message.h"
#include "secret/passphrase.h"
#include "web/app_context.h"
#include "web/view.h"

namespace sablenote::web {

// A new message's text, sealed under its passphrase: the inner sealed text and the marker to store
// beside it.
struct SealedUnderPassphrase {
  std::string innerSealed;
  std::string marker;
};

// Seals `text` under `passphrase` (wiped) with a fresh salt at the default cost, holding
// `heldBytes` plus the derivation's memory from the body budget. Fails of kind kUnavailable when
// the budget has no room or no derivation turn comes by the request's deadline (the sender may
// try again soon), of kind kInternal when the random source or the derivation fails.
// REQUIRES: app.derivations set.
boost::asio::awaitable<Result<SealedUnderPassphrase>> sealUnderPassphrase(
    const std::string& text, std::string passphrase, const http::Request& request,
    std::size_t heldBytes, const AppContext& app);

// What a reader's answer came to.
struct PassphraseCheck {
  enum class Outcome {
    kRight,        // `key` opens the message's inner layer
    kWrong,        // counted; `attemptsLeft` answers are left
    kDestroyed,    // the wrong answer that reached the limit: the message was removed
    kGone,         // no message (any more)
    kOpenFailed,   // the message's outer layer or its marker cannot be read: it stays
    kBadRequest,   // a form that does not decode, or a passphrase over kMaxPassphraseBytes
    kBusy,         // no room in the body budget, or no derivation turn by the deadline
    kUnavailable,  // the store failed (it has logged why)
    kInternal,     // the derivation failed
  };
  Outcome outcome = Outcome::kInternal;
  int attemptsLeft = 0;
  secret::DerivedKey key;
};

// Checks the passphrase that the form of `request` answers for the message `uid`, whose marker
// is `marker`, without taking the message: derives the key, reads the stored value ("get") and
// opens both layers. A wrong or empty answer is counted in the store (store::countWrongAnswer);
// the one that reaches app.passphraseAttempts destroys the message. Counts the outcome in the
// lane's metrics. The request's body and form are wiped. REQUIRES: app.derivations set.
boost::asio::awaitable<PassphraseCheck> checkPassphrase(http::Request& request,
                                                        const std::string& uid,
                                                        const std::string& marker,
                                                        const AppContext& app);

// The answer to a check that is neither right nor gone nor open-failed, on the confirmation page
// of `view` (the message page's identifier): 403 with the answers left, 410 for a destroyed
// message, 400, 503 (with Retry-After when busy), or 500.
http::Response answerTo(const PassphraseCheck& check, const AppContext& app, IndexResponse view);

// The answer to a failure of sealUnderPassphrase: 503 with Retry-After, or 500.
http::Response answerTo(const Error& failure);

}  // namespace sablenote::web
