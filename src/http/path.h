// Request paths: percent-decoding, cleaning, and escaping for a Location header.
//
// The front works on the decoded path ("%2F" is "/"). A path whose clean form differs from it is
// answered with a redirect to the clean form, so route matching only ever sees clean paths.
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace sablenote::http {

// The clean form of a decoded path: empty becomes "/", a leading "/" is added when missing, runs
// of "/" collapse, "." elements go, each ".." goes with the element before it (at the root it
// simply goes), and a trailing "/" stays unless the result is "/" itself.
std::string cleanPath(std::string_view path);

// Resolves the percent-escapes of a raw request path ("/a%20b" -> "/a b"); "+" stays "+".
// Fails on a malformed escape ("%", "%4", "%zz").
Result<std::string> decodePath(std::string_view rawPath);

// Percent-escapes a decoded path for use as a URL path: keeps "/", letters, digits and the
// characters a path segment allows as they are; escapes everything else ("?", "%", " ", ...).
std::string escapePath(std::string_view path);

}  // namespace sablenote::http
