// Who may create messages, and how often: the creator policy and the rate rule.
//
// A creator is named by a login proxy, in a header that the front believes from a trusted proxy
// only (http::Request::creatorHeader), or by an API token ("Authorization: Bearer <token>")
// whose digest is in the token file. With neither configured, anyone may create. The rate counts
// creations per client (the creator's name when known, else the client's address, an IPv6
// address by its /64) in fixed windows, in Redis, so that every instance on one Redis shares the
// count; the key holds a digest of the client, never its name or address. The store counts, in the
// write that creates (store::addMessage). Only reads the context; any number of requests may run
// these at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ip_address.h"
#include "http/message.h"
#include "store/store.h"

namespace sablenote::secret {
class TokenRing;
}

namespace sablenote::web {

struct AppContext;

struct CreatorRules {
  bool headerNamed = false;                   // a creator header is configured
  const secret::TokenRing* tokens = nullptr;  // the token file's tokens; none: no tokens
  std::int64_t rateLimit = 0;                 // creations per client and window; 0: no limit
  std::chrono::milliseconds rateWindow{0};

  bool creatorRequired() const { return headerNamed || tokens != nullptr; }
};

// The creator that `request` names: the creator header's value when a header is configured and
// the value is 1 to secret::kMaxCreatorName bytes; else the name of its bearer token when tokens
// are configured and the token is known; else none.
std::optional<std::string> creatorOf(const http::Request& request, const CreatorRules& rules);

// The token of an Authorization value "Bearer <token>" (the scheme in any case, blanks after it,
// the token in the characters RFC 6750 allows); none for any other value.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// The Redis key that counts the creations of a client in window number `window`:
// "rate:{<32 hex digits of the SHA-256 of the client>}:<window>", the client being the creator
// when given, else `address` (an IPv6 address by its /64).
std::string rateKey(const std::optional<std::string>& creator, const IpAddress& address,
                    std::int64_t window);

// Whether the home page shows its form: always, unless a creator is required and `request`
// names none.
bool mayShowForm(const http::Request& request, const AppContext& app);

// The home page's answer when it may not show its form: 401 with the page saying that creating
// needs a login.
http::Response loginRequiredPage(const AppContext& app);

// Whether a creation may go on: `refused` holds the answer when it may not (401 without a creator
// when one is needed, counted); `rate`, under a rate, the count that the store must pass before
// it stores anything (store::addMessage), and `retryAfter` the whole seconds left in its window.
struct Admission {
  std::optional<http::Response> refused{};
  std::optional<store::RateCount> rate{};
  std::int64_t retryAfter = 0;
};
Admission admitCreation(const http::Request& request, const AppContext& app);

// The answer to a creation that the store refused over its rate: 429 with Retry-After; counted.
http::Response overRate(const Admission& admission, const AppContext& app);

}  // namespace sablenote::web
