#include "web/creators.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "common/quote.h"
#include "http/content_type.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "secret/hex.h"
#include "secret/tokens.h"
#include "web/app_context.h"
#include "web/page_cache.h"
#include "web/view.h"

namespace sablenote::web {

namespace {

constexpr std::string_view kBearer = "bearer";
// The digest's bytes kept in a rate key: 128 bits, ample to keep clients apart.
constexpr std::size_t kRateKeyDigestBytes = 16;
// The bytes of an IPv6 address that name its network: a /64 is what one site is given.
constexpr std::size_t kV6NetworkBytes = 8;

constexpr std::string_view kLoginRequiredBody = "Connexion requise.\n";
constexpr std::string_view kTooManyBody = "Trop de messages envoyés, réessayez plus tard.\n";

// The characters of a token in RFC 6750: b64token = 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" /
// "+" / "/" ) *"=".
bool isTokenCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '+' || c == '/';
}

// A refusal depends on who asks, so nothing may keep it. A 401 names, with tokens, the scheme
// they go by.
http::Response refusal(unsigned status, const CreatorRules& rules, std::string_view contentType,
                       std::string body) {
  http::Response response{
      .status = status,
      .headers = {{"Content-Type", std::string(contentType)}, {"Cache-Control", "no-store"}},
      .body = std::move(body)};
  if (status == 401 && rules.tokens) response.headers.emplace_back("WWW-Authenticate", "Bearer");
  return response;
}

}  // namespace

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  if (authorization.size() <= kBearer.size()) return std::nullopt;
  for (std::size_t i = 0; i < kBearer.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kBearer[i]) {
      return std::nullopt;
    }
  }
  std::string_view rest = authorization.substr(kBearer.size());
  if (rest.front() != ' ') return std::nullopt;
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  const std::size_t body =
      std::find_if_not(rest.begin(), rest.end(), isTokenCharacter) - rest.begin();
  const std::size_t padded = std::min(rest.find_first_not_of('=', body), rest.size());
  if (body == 0 || padded != rest.size()) return std::nullopt;
  return rest;
}

std::optional<std::string> creatorOf(const http::Request& request, const CreatorRules& rules) {
  if (rules.headerNamed && request.creatorHeader && !request.creatorHeader->empty() &&
      request.creatorHeader->size() <= secret::kMaxCreatorName) {
    return *request.creatorHeader;
  }
  if (!rules.tokens) return std::nullopt;
  const auto token = bearerToken(request.authorization);
  if (!token) return std::nullopt;
  return rules.tokens->load()->nameOf(*token);
}

std::string rateKey(const std::optional<std::string>& creator, const IpAddress& address,
                    std::int64_t window) {
  std::string client;
  if (creator) {
    client = "creator:" + *creator;
  } else {
    // The address's 16 bytes (an IPv4 address mapped), an IPv6 address by its /64: what one site
    // is given. Bytes rather than text: no formatting on every creation.
    IpAddress network = address;
    if (!address.isV4()) std::fill(network.bytes.begin() + kV6NetworkBytes, network.bytes.end(), 0);
    client = "address:";
    client.append(reinterpret_cast<const char*>(network.bytes.data()), network.bytes.size());
  }
  const secret::Sha256 digest = secret::sha256(client);
  return "rate:{" +
         secret::hexEncode(
             std::string_view(reinterpret_cast<const char*>(digest.data()), kRateKeyDigestBytes)) +
         "}:" + std::to_string(window);
}

bool mayShowForm(const http::Request& request, const AppContext& app) {
  return !app.creators.creatorRequired() || creatorOf(request, app.creators).has_value();
}

http::Response loginRequiredPage(const AppContext& app) {
  return refusal(
      401, app.creators, http::kHtmlType,
      app.pages.page({.AppName = app.appName, .kind = PageKind::kHome, .LoginRequired = true}));
}

Admission admitCreation(const http::Request& request, const AppContext& app) {
  const CreatorRules& rules = app.creators;
  Admission admission;
  std::optional<std::string> creator;
  if (rules.creatorRequired()) {
    creator = creatorOf(request, rules);
    if (!creator) {
      if (app.metrics) app.metrics->creationRefused(metrics::Refusal::kNoCreator);
      admission.refused =
          refusal(401, rules, http::kPlainTextType, std::string(kLoginRequiredBody));
      return admission;
    }
    // Never beside an identifier: the store's own line names the message, this one its creator.
    if (app.debugMode) log::print("a creation by", quote(*creator));
  }
  if (rules.rateLimit <= 0) return admission;
  using namespace std::chrono;
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
  const std::int64_t window = now / rules.rateWindow;
  admission.rate = store::RateCount{.key = rateKey(creator, request.client, window),
                                    .limit = rules.rateLimit,
                                    .window = rules.rateWindow};
  admission.retryAfter = ceil<seconds>(rules.rateWindow - now % rules.rateWindow).count();
  return admission;
}

http::Response overRate(const Admission& admission, const AppContext& app) {
  if (app.metrics) app.metrics->creationRefused(metrics::Refusal::kRate);
  http::Response refused =
      refusal(429, app.creators, http::kPlainTextType, std::string(kTooManyBody));
  refused.headers.emplace_back("Retry-After", std::to_string(admission.retryAfter));
  return refused;
}

}  // namespace sablenote::web
