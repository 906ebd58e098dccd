#include "web/security_headers.h"

#include <string_view>

#include "secret/digest.h"
#include "web/page_cache.h"

namespace sablenote::web {
namespace {

// The one style element that a served library adds: the line-number plugin of the message page
// (highlightjs-line-numbers.js 2.8.0) inserts these rules at load time and has no option to leave
// them out. Allowed by digest, not by 'unsafe-inline'; the browser tests fail on any refused style.
constexpr std::string_view kLineNumberStyle =
    ".hljs-ln{border-collapse:collapse}"
    ".hljs-ln td{padding:0}"
    ".hljs-ln-n:before{content:attr(data-line-number)}";

}  // namespace

std::string contentSecurityPolicy(const PageCache& pages) {
  std::string scripts = "script-src 'self'";
  for (const std::string& source : pages.inlineScriptSources()) scripts += " " + source;
  // Style attributes, and only they, may be set inline: Materialize's click ripple ("waves-effect"
  // on the buttons) places and scales each ripple by writing its style attribute with the values
  // of that click, which no digest can name. Style elements keep to files and the digest above.
  return "default-src 'none'; " + scripts + "; style-src 'self' 'sha256-" +
         secret::sha256Base64(kLineNumberStyle) +
         "'; style-src-attr 'unsafe-inline'; img-src 'self'; font-src 'self'; connect-src 'self'; "
         "form-action 'self'; base-uri 'self'; frame-ancestors 'none'";
}

HeaderBlock securityHeaders(const PageCache& pages) {
  return {
      {"Content-Security-Policy", contentSecurityPolicy(pages)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()"},
  };
}

}  // namespace sablenote::web
