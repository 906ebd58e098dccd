/*
 * Turns environment variables into one Settings record and stops at the first bad value.
 * readSettings starts from the defaults, replaces the fields whose variables are non-empty, and
 * hands the same record to readRedisTopology, readCreators and readReveal in turn. That order
 * matters: the help message uses the appName read before it, and the cluster check uses the
 * redisDB read before it. All values arrive through the EnvReader, so a caller can supply another
 * source than processEnv.
 */
#include "config/settings.h"

#include <charconv>
#include <cstdlib>

#include "common/duration.h"
#include "common/quote.h"

namespace sablenote::config {

std::string processEnv(const char* name) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  return value ? value : "";
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches the empty text and a lone sign.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the most negative value still fits on the way.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The digits are checked already, so what fails here is a magnitude beyond 64 unsigned bits,
  // such as 18446744073709551616.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = INT64_MAX;
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // INT64_MIN has no positive counterpart: 9223372036854775808 does not fit in int64_t, so it
    // cannot be cast and then negated like the smaller magnitudes.
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// The text is the same whichever setting failed; only the application name varies.
std::string printHelpError(std::string_view appName) {
  std::string text(appName);
  text +=
      " | Les paramètres d'environnements ne sont pas définis. Vérifiez que votre fichier '.env' "
      "soit bien présent et correspond aux valeurs attendu du 'env.example'";
  return text;
}

namespace {

// A comma-separated list of "host:port" entries (blanks around an entry ignored), read from the
// variable `name`; the fatal line names the first malformed entry.
Result<std::vector<std::string>> readAddresses(const char* name, const std::string& list) {
  std::vector<std::string> addresses;
  std::string_view rest = list;
  for (;;) {
    // Without a comma, `comma` is npos and substr takes all that is left. A trailing comma leaves
    // an empty last entry, which is refused below for having no colon.
    const auto comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    // The last colon splits off the port, so a host may hold colons itself: "[::1]:6379" gives
    // port 6379. A colon at the very front means an empty host and leaves `port` unset.
    const auto colon = entry.rfind(':');
    std::optional<std::int64_t> port;
    if (colon != std::string_view::npos && colon > 0) port = parseDecimal(entry.substr(colon + 1));
    // parseDecimal accepts a sign, so "redis:+6379" would pass without this. Looking at the first
    // character is enough, since parseDecimal refuses a non-digit anywhere later.
    const bool digitsOnly = colon != std::string_view::npos && colon + 1 < entry.size() &&
                            entry[colon + 1] >= '0' && entry[colon + 1] <= '9';
    if (!port || !digitsOnly || *port < 1 || *port > 65535) {
      return Error{std::string(name) + ": \"" + std::string(entry) +
                   "\" is not host:port with a port from 1 to 65535"};
    }
    addresses.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return addresses;
}

// REDIS_WAIT_REPLICAS, REDIS_CLUSTER_NODES and the REDIS_SENTINEL settings, into `s`; the fatal
// line on a bad value.
Status readRedisTopology(const EnvReader& env, Settings& s) {
  constexpr std::int64_t kMaxWaitReplicas = 16;
  if (auto v = env("REDIS_WAIT_REPLICAS"); !v.empty()) {
    auto n = parseDecimal(v);
    if (!n || *n < 0 || *n > kMaxWaitReplicas) {
      return Error{"REDIS_WAIT_REPLICAS must be a decimal from 0 to 16, not \"" + v + "\""};
    }
    s.redisWaitReplicas = *n;
  }
  const std::string nodes = env("REDIS_CLUSTER_NODES");
  const std::string sentinels = env("REDIS_SENTINELS");
  // Checked before either list is parsed, so this conflict is reported even when an entry is
  // malformed too.
  if (!nodes.empty() && !sentinels.empty()) {
    return Error{"REDIS_SENTINELS and REDIS_CLUSTER_NODES cannot both be set"};
  }
  if (!sentinels.empty()) {
    auto addresses = readAddresses("REDIS_SENTINELS", sentinels);
    if (!addresses) return addresses.error();
    s.redisSentinels = std::move(*addresses);
    // An unset master name keeps the default from Settings. Both Sentinel variables are read only
    // when REDIS_SENTINELS is set.
    if (auto v = env("REDIS_SENTINEL_MASTER"); !v.empty()) s.redisSentinelMaster = v;
    s.redisSentinelPassword = env("REDIS_SENTINEL_PWD");
    return Ok{};
  }
  if (nodes.empty()) return Ok{};
  auto addresses = readAddresses("REDIS_CLUSTER_NODES", nodes);
  if (!addresses) return addresses.error();
  s.redisClusterNodes = std::move(*addresses);
  // Relies on readSettings having stored REDIS_DB already. Sentinel mode returned above, so it may
  // use another database.
  if (s.redisDB != 0) return Error{"REDIS_DB must be 0 with REDIS_CLUSTER_NODES"};
  return Ok{};
}

// A header name as HTTP writes them: one or more of its token characters.
bool isHeaderName(std::string_view name) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The ranges are plain ASCII, so blanks, colons and bytes of multi-byte characters are refused
    // whatever the locale: "X-User" passes, "X User" does not.
    if (!alnum && kSymbols.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// TRUSTED_PROXIES, CREATOR_HEADER, CREATOR_TOKENS and CREATE_RATE, into `s`; the fatal line on a
// bad value.
Status readCreators(const EnvReader& env, Settings& s) {
  // Must come before CREATOR_HEADER, whose check looks at the stored proxy list.
  auto blocks = parseAddressBlocks(env("TRUSTED_PROXIES"));
  if (!blocks) return Error{"TRUSTED_PROXIES: " + blocks.error().text};
  s.trustedProxies = std::move(*blocks);
  if (auto v = env("CREATOR_HEADER"); !v.empty()) {
    if (!isHeaderName(v)) return Error{"CREATOR_HEADER: " + quote(v) + " is not a header name"};
    if (s.trustedProxies.empty()) {
      return Error{"CREATOR_HEADER needs TRUSTED_PROXIES: the header is believed from them only"};
    }
    s.creatorHeader = v;
  }
  s.creatorTokens = env("CREATOR_TOKENS");
  if (auto v = env("CREATE_RATE"); !v.empty()) {
    s.createRate = parseCreateRate(v);
    // A value that is set but malformed stops start-up; left as none it would mean no limit.
    if (!s.createRate) {
      return Error{"CREATE_RATE: " + quote(v) + " is not N/s, N/m or N/h with N from 1 to " +
                   std::to_string(kMaxCreateRate)};
    }
  }
  return Ok{};
}

// REVEAL_METHOD, PASSPHRASES and PASSPHRASE_ATTEMPTS, into `s`; the fatal line on a bad value.
Status readReveal(const EnvReader& env, Settings& s) {
  if (auto v = env("REVEAL_METHOD"); !v.empty()) {
    // The match is exact, so "POST" is refused.
    if (v != "get" && v != "post") {
      return Error{"REVEAL_METHOD must be \"get\" or \"post\", not \"" + v + "\""};
    }
    s.revealByPost = v == "post";
  }
  if (auto v = env("PASSPHRASES"); !v.empty()) {
    if (v != "off" && v != "optional") {
      return Error{"PASSPHRASES must be \"off\" or \"optional\", not \"" + v + "\""};
    }
    s.passphrases = v == "optional";
  }
  if (auto v = env("PASSPHRASE_ATTEMPTS"); !v.empty()) {
    auto n = parseDecimal(v);
    // Checked even when PASSPHRASES is off, so a bad number never waits unnoticed.
    if (!n || *n < 1 || *n > 100) {
      return Error{"PASSPHRASE_ATTEMPTS must be a decimal from 1 to 100, not \"" + v + "\""};
    }
    s.passphraseAttempts = *n;
  }
  return Ok{};
}

}  // namespace

std::optional<CreateRate> parseCreateRate(std::string_view text) {
  const auto slash = text.find('/');
  // A slash at the front would leave no digits before it.
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view digits = text.substr(0, slash), unit = text.substr(slash + 1);
  for (char c : digits) {
    // Refuses the sign that parseDecimal would accept, as in "+5/s".
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto limit = parseDecimal(digits);
  if (!limit || *limit < 1 || *limit > kMaxCreateRate) return std::nullopt;
  using namespace std::chrono_literals;
  std::chrono::milliseconds window;
  if (unit == "s") {
    window = 1s;
  } else if (unit == "m") {
    window = 1min;
  } else if (unit == "h") {
    window = 1h;
  } else {
    // The unit is everything after the first slash, so "10/m/2" has the unit "m/2" and ends here.
    return std::nullopt;
  }
  // For "100/m" this is a limit of 100 and a window of 60000 ms.
  return CreateRate{*limit, window};
}

Result<Settings> readSettings(const EnvReader& env) {
  Settings s;
  // Any non-empty value other than exactly "true" turns debug mode off, "TRUE" and "1" included.
  if (auto v = env("DEBUG"); !v.empty()) s.debugMode = v == "true";
  // Read ahead of the numeric settings because their fatal message starts with this name.
  if (auto v = env("APP_NAME"); !v.empty()) s.appName = v;
  if (auto v = env("APP_PORT"); !v.empty()) s.appPort = v;
  if (auto v = env("REDIS_HOST"); !v.empty()) s.redisHost = v;
  for (auto [name, target] : {std::pair{"REDIS_PORT", &s.redisPort}, {"REDIS_DB", &s.redisDB}}) {
    auto v = env(name);
    // An empty value leaves the default in place and goes on with the next variable.
    if (v.empty()) continue;
    auto n = parseDecimal(v);
    if (!n) return Error{printHelpError(s.appName)};
    *target = *n;
  }
  if (auto v = env("REDIS_PWD"); !v.empty()) s.redisPassword = v;
  if (auto v = env("SHUTDOWN_TIMEOUT"); !v.empty()) {
    auto n = parseDecimal(v);
    if (!n || *n < 0) return Error{printHelpError(s.appName)};
    s.shutdownTimeout = *n;
  }
  s.metricsPort = env("METRICS_PORT");
  for (auto [name, target] : {std::pair{"MAX_BODY_MEMORY", &s.maxBodyMemory},
                              {"MAX_MESSAGE_BYTES", &s.maxMessageBytes}}) {
    auto v = env(name);
    if (v.empty()) continue;
    auto n = parseDecimal(v);
    // Zero is accepted for both sizes; only negative or non-decimal values fail.
    if (!n || *n < 0) return Error{printHelpError(s.appName)};
    *target = *n;
  }
  if (auto v = env("MAX_LIFETIME"); !v.empty()) {
    auto lifetime = parseDuration(v);
    if (!lifetime) return Error{"MAX_LIFETIME: " + lifetime.error().text};
    // No limit is expressed by leaving the variable unset, not by zero.
    if (lifetime->count() <= 0) return Error{"MAX_LIFETIME: must be above zero"};
    s.maxLifetime = *lifetime;
  }
  // From here on the errors name their own setting, so they are passed on unchanged. A failure
  // returns the error instead of `s`, so the caller never sees a half-filled record.
  if (auto topology = readRedisTopology(env, s); !topology) return topology.error();
  if (auto creators = readCreators(env, s); !creators) return creators.error();
  if (auto reveal = readReveal(env, s); !reveal) return reveal.error();
  return s;
}

}  // namespace sablenote::config
