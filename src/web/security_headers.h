// The security headers that every answer of the service carries.
//
// Built once at start-up from the page cache and handed to the HTTP front, which adds the same
// block to every reply (pages, JSON, static files, redirects, errors, probes): no per-request
// work. The Content-Security-Policy allows the service's own origin only, and of inline scripts
// exactly those the cached pages hold, by digest; so a template edit changes the policy with it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sablenote::web {

class PageCache;

using HeaderBlock = std::vector<std::pair<std::string, std::string>>;

// The Content-Security-Policy value for the pages of `pages`.
std::string contentSecurityPolicy(const PageCache& pages);

// The whole block, in the order sent: Content-Security-Policy, X-Content-Type-Options,
// Referrer-Policy, X-Frame-Options, Cross-Origin-Opener-Policy, Cross-Origin-Resource-Policy,
// Permissions-Policy.
HeaderBlock securityHeaders(const PageCache& pages);

}  // namespace sablenote::web
