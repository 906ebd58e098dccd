/*
 * Checks how the creator of a message is determined and what depends on it. bearerToken cuts the
 * token out of an Authorization value; creatorOf tries the front's header first, then looks for
 * the token in a ring that knows tokens by their SHA-256 digest; rateKey turns the creator, or
 * else the address, into the key of a rate counter. The last test sends whole requests through the
 * dispatcher to see that a missing creator leads to a 401. The token ring and the rendered pages
 * are built once and shared by the tests.
 */
#include "web/creators.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "secret/hex.h"
#include "secret/key_set.h"
#include "secret/tokens.h"
#include "support/web_dispatch.h"
#include "web/app_context.h"

namespace sablenote::web {
namespace {

using test::Headers;

// The digest is raw bytes while hexEncode reads text, hence the cast; the explicit size matters
// because a digest may contain zero bytes.
std::string digestHex(const std::string& token) {
  const secret::Sha256 digest = secret::sha256(token);
  return secret::hexEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The token is hashed as these 64 characters; that they look like hex plays no part, and they are
// not decoded first.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The set is parsed from one line, a name, a colon and the hex digest of the token, so a match
// yields "deploy". Being static, the ring outlives the CreatorRules that keep a pointer to it.
const secret::TokenRing& tokenRing() {
  static const secret::TokenRing ring(
      *secret::TokenSet::parse("deploy:" + digestHex(kToken) + "\n", "tokens"));
  return ring;
}

IpAddress address(const std::string& text) { return parseIpAddress(text).value_or(IpAddress{}); }

// nullopt stands for a request without the creator header, "" for one that carries it empty. The
// form body is filled in, so a refusal is not due to an empty message.
http::Request creation(std::optional<std::string> header, std::string authorization = "") {
  http::Request request = test::createRequest("textarea=hello");
  request.creatorHeader = std::move(header);
  request.authorization = std::move(authorization);
  return request;
}

TEST(BearerToken, TakesTheTokenOfABearerCredentialOnly) {
  // The scheme matches in any letter case and may be followed by several spaces, but not by a tab.
  // The token must then run to the end of the value: a space after it voids the credential, and
  // "=" is accepted only as trailing padding, as in "g==" but not in "ab=c".
  const struct {
    const char* authorization;
    std::optional<std::string_view> token;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER   abc", "abc"},
      {"Bearer a-b.c_d~e+f/g==", "a-b.c_d~e+f/g=="},
      {"", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Basic YWxpY2U6cGFzcw==", std::nullopt},
      {"Bearer abc def", std::nullopt},
      {"Bearer abc ", std::nullopt},
      {"Bearer =abc", std::nullopt},
      {"Bearer ab=c", std::nullopt},
      {"Bearer\tabc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bearerToken(c.authorization), c.token) << c.authorization;
}

TEST(CreatorOf, TakesTheHeaderFromTheFrontThenAKnownToken) {
  // Each source counts only when its rule is set: the cases give a header to rules with tokens
  // alone, and a valid token to rules with the header alone, and expect no creator from either.
  const CreatorRules header{.headerNamed = true};
  const CreatorRules tokens{.tokens = &tokenRing()};
  const CreatorRules both{.headerNamed = true, .tokens = &tokenRing()};
  // A name may have 256 characters; one of 257 is dropped rather than cut, since a cut name could
  // be mistaken for somebody else's. An empty header counts as absent, so with both rules set the
  // token still decides.
  const struct {
    const char* what;
    CreatorRules rules;
    http::Request request;
    std::optional<std::string> creator;
  } cases[] = {
      {"header", header, creation("alice"), "alice"},
      {"no header", header, creation(std::nullopt), std::nullopt},
      {"empty header", header, creation(""), std::nullopt},
      {"longest header", header, creation(std::string(256, 'a')), std::string(256, 'a')},
      {"header too long", header, creation(std::string(257, 'a')), std::nullopt},
      {"header not configured", tokens, creation("alice"), std::nullopt},
      {"token", tokens, creation(std::nullopt, "Bearer " + kToken), "deploy"},
      {"wrong token", tokens, creation(std::nullopt, "Bearer " + kToken.substr(1)), std::nullopt},
      {"token with another scheme", tokens, creation(std::nullopt, "Basic " + kToken),
       std::nullopt},
      {"tokens not configured", header, creation(std::nullopt, "Bearer " + kToken), std::nullopt},
      {"header first", both, creation("alice", "Bearer " + kToken), "alice"},
      {"token when the header is empty", both, creation("", "Bearer " + kToken), "deploy"},
  };
  for (const auto& c : cases) EXPECT_EQ(creatorOf(c.request, c.rules), c.creator) << c.what;
}

TEST(RateKey, HidesTheClientAndCountsAnIPv6NetworkAsOne) {
  // The 32 hex digits stand where the client would be named, so neither the name nor the address
  // shows in the key. The last part is the number passed as third argument.
  const std::regex shape(R"(rate:\{[0-9a-f]{32}\}:42)");
  const std::string alice = rateKey("alice", address("192.0.2.7"), 42);
  EXPECT_TRUE(std::regex_match(alice, shape)) << alice;
  EXPECT_TRUE(std::regex_match(rateKey(std::nullopt, address("192.0.2.7"), 42), shape));

  // The creator, when known, is the client: wherever it comes from.
  EXPECT_EQ(alice, rateKey("alice", address("2001:db8::1"), 42));
  // Another name at the same address must have its own counter, or one creator could use up the
  // allowance of another.
  EXPECT_NE(alice, rateKey("bob", address("192.0.2.7"), 42));
  // The number is part of the key, so the same client counts from nothing again once it changes.
  EXPECT_NE(alice, rateKey("alice", address("192.0.2.7"), 43));
  // A name that reads as an address is not that address.
  EXPECT_NE(rateKey("192.0.2.7", address("192.0.2.7"), 42),
            rateKey(std::nullopt, address("192.0.2.7"), 42));
  // An IPv4 address alone; an IPv6 address by its /64.
  EXPECT_NE(rateKey(std::nullopt, address("192.0.2.7"), 42),
            rateKey(std::nullopt, address("192.0.2.8"), 42));
  // Both addresses share the first four groups, 2001:db8:1:2, which are the 64 bits that count;
  // the other 64 bits can vary freely within one network.
  EXPECT_EQ(rateKey(std::nullopt, address("2001:db8:1:2::1"), 42),
            rateKey(std::nullopt, address("2001:db8:1:2:ffff:ffff:ffff:ffff"), 42));
  // Here the fourth group differs, 2 against 3, and it still belongs to the first 64 bits, so
  // these are two networks.
  EXPECT_NE(rateKey(std::nullopt, address("2001:db8:1:2::1"), 42),
            rateKey(std::nullopt, address("2001:db8:1:3::1"), 42));
}

// An empty key and no store: none of these requests may reach either.
const secret::KeyRing kNoKey{secret::KeySet::single("")};

// The context holds plain pointers to the key ring and, through the rules, to the token ring; both
// are static objects, so a returned context stays usable for the whole test.
AppContext pagesOnly(CreatorRules rules) {
  return {.appName = "Sable",
          .keys = &kNoKey,
          .redisSession = nullptr,
          .pages = test::dispatchPages(),
          .creators = rules};
}

TEST(CreatorPolicy, WithoutACreatorTheHomePageSaysLoginAndCreationIsRefused) {
  // Headers are compared as a vector, so their order counts as well as their content.
  const Headers kLoginPage{{"Content-Type", "text/html; charset=utf-8"},
                           {"Cache-Control", "no-store"}};
  // The Bearer challenge is expected only where tokens are configured; with the header rule alone,
  // a client has no credential of its own to send.
  const Headers kLoginPageWithTokens{{"Content-Type", "text/html; charset=utf-8"},
                                     {"Cache-Control", "no-store"},
                                     {"WWW-Authenticate", "Bearer"}};
  const Headers kRefused{{"Content-Type", "text/plain; charset=utf-8"},
                         {"Cache-Control", "no-store"}};
  const Headers kHtml{{"Content-Type", "text/html; charset=utf-8"}};
  const AppContext header = pagesOnly({.headerNamed = true});
  const AppContext tokens = pagesOnly({.tokens = &tokenRing()});
  auto page = [](std::string method, std::string name, std::optional<std::string> creator) {
    http::Request request = test::pageRequest(std::move(method), std::move(name));
    request.creatorHeader = std::move(creator);
    return request;
  };
  // app is a reference, so the two contexts must be declared before the table and outlive it. No
  // case creates a message with a valid creator: that request would pass the check and go on to
  // the store, which is null here.
  const struct {
    const AppContext& app;
    http::Request request;
    unsigned status;
    Headers headers;
    std::string body;
  } cases[] = {
      {header, page("GET", "", std::nullopt), 401, kLoginPage, "Sable|login||"},
      {header, page("GET", "home", std::nullopt), 401, kLoginPage, "Sable|login||"},
      {header, page("POST", "", std::nullopt), 401, kLoginPage, "Sable|login||"},
      {tokens, page("GET", "", std::nullopt), 401, kLoginPageWithTokens, "Sable|login||"},
      {header, page("GET", "", "alice"), 200, kHtml, "Sable|home||"},
      // What a reader needs never asks who they are.
      {header, page("GET", "about", std::nullopt), 200, kHtml, "Sable|about||"},
      {header, creation(std::nullopt), 401, kRefused, "Connexion requise.\n"},
      {header, creation(""), 401, kRefused, "Connexion requise.\n"},
      {tokens,
       creation(std::nullopt, "Bearer nope"),
       401,
       {kRefused[0], kRefused[1], {"WWW-Authenticate", "Bearer"}},
       "Connexion requise.\n"},
  };
  for (const auto& c : cases) {
    // Without an io_context argument, dispatch makes a new one for each request, so no case leaves
    // work behind for the next.
    const http::Response response = test::dispatch(c.request, c.app);
    EXPECT_EQ(response.status, c.status) << c.request.method << " " << c.request.path;
    EXPECT_EQ(response.headers, c.headers) << c.request.method << " " << c.request.path;
    EXPECT_EQ(response.body, c.body) << c.request.method << " " << c.request.path;
  }
}

}  // namespace
}  // namespace sablenote::web
