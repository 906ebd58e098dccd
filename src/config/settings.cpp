#include "config/settings.h"

#include <charconv>
#include <cstdlib>

#include "web/duration.h"

namespace sablenote::config {

std::string processEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the most negative value still fits on the way.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = INT64_MAX;
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string printHelpError(std::string_view appName) {
  std::string text(appName);
  text +=
      " | Les paramètres d'environnements ne sont pas définis. Vérifiez que votre fichier '.env' "
      "soit bien présent et correspond aux valeurs attendu du 'env.example'";
  return text;
}

Result<Settings> readSettings(const EnvReader& env) {
  Settings s;
  if (auto v = env("DEBUG"); !v.empty()) s.debugMode = v == "true";
  if (auto v = env("APP_NAME"); !v.empty()) s.appName = v;
  if (auto v = env("APP_PORT"); !v.empty()) s.appPort = v;
  if (auto v = env("REDIS_HOST"); !v.empty()) s.redisHost = v;
  for (auto [name, target] : {std::pair{"REDIS_PORT", &s.redisPort}, {"REDIS_DB", &s.redisDB}}) {
    auto v = env(name);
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
  if (auto v = env("MAX_BODY_MEMORY"); !v.empty()) {
    auto n = parseDecimal(v);
    if (!n || *n < 0) return Error{printHelpError(s.appName)};
    s.maxBodyMemory = *n;
  }
  if (auto v = env("MAX_LIFETIME"); !v.empty()) {
    auto lifetime = web::parseDuration(v);
    if (!lifetime) return Error{"MAX_LIFETIME: " + lifetime.error().text};
    if (lifetime->count() <= 0) return Error{"MAX_LIFETIME: must be above zero"};
    s.maxLifetime = *lifetime;
  }
  return s;
}

}  // namespace sablenote::config
