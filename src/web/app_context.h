// The application context: what every request reads and nothing changes after start-up (but for
// the key set that `keys` holds, which a reload replaces whole).
//
// Start-up builds one AppContext per lane before the server starts and keeps it (and what it
// refers to) for the life of the process; the dispatcher only reads it, from many requests at
// once. Because it outlives every request, request coroutines may hold it by reference.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "web/creators.h"

namespace sablenote::store {
class Client;
}

namespace sablenote::metrics {
class LaneMetrics;
}

namespace sablenote::secret {
class KeyRing;
}

namespace sablenote::web {

class PageCache;
class DerivationPool;

// The default ceiling of a stored value: what a 10 MiB text makes sealed (2 x 10 MiB + 56 bytes),
// with room for the entities of ordinary text, rounded up to 24 MiB.
inline constexpr std::size_t kDefaultMaxMessageBytes = 24 * 1024 * 1024;

struct AppContext {
  bool debugMode = false;
  std::string appName;
  // The key set, shared by every lane and swapped whole by a reload: a request loads it once.
  const secret::KeyRing* keys = nullptr;
  store::Client* redisSession = nullptr;    // the store client; never null once started
  const PageCache& pages;                   // the pages, rendered at start-up
  metrics::LaneMetrics* metrics = nullptr;  // the lane's message counts; none: not counted
  // The longest lifetime a message gets (see dispatcher.h); none: as the form asks.
  std::optional<std::chrono::nanoseconds> maxLifetime = std::nullopt;
  // The largest sealed value a creation may store; a larger one is refused with 413.
  std::size_t maxMessageBytes = kDefaultMaxMessageBytes;
  // Who may create, and how often (web/creators.h); by default anyone, at any rate.
  CreatorRules creators{};
  // The message page takes only on POST; GET shows the confirmation page.
  bool revealByPost = false;
  // Messages may be protected by a passphrase; their keys are derived on `derivations`.
  bool passphrases = false;
  int passphraseAttempts = 5;             // wrong answers that destroy a protected message
  DerivationPool* derivations = nullptr;  // set whenever `passphrases` is; shared by the lanes
};

}  // namespace sablenote::web
