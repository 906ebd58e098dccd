// The route table: which handler takes a clean, decoded request path.
//
// Routes are tried in this order: "/public/" (prefix, the static tree), then the exact templates
// "/{page}/{arg1}", "/{page}/", "/{page}" and "/" (the page handler). A variable matches one or
// more characters, none of them "/". Pure functions; the views returned point into the path.
#pragma once

#include <string_view>

#include "http/content_type.h"
#include "http/message.h"

namespace sablenote::http {

inline constexpr std::string_view kStaticPrefix = "/public/";

struct RouteMatch {
  enum class Kind { kStatic, kPage, kNone };
  Kind kind = Kind::kNone;
  std::string_view staticPath;  // kStatic: the path inside the tree, from the "/" after "/public"
  std::string_view page;        // kPage: route variable "page", empty when the route has none
  std::string_view arg1;        // kPage: route variable "arg1", empty when the route has none
};

// REQUIRES: `path` is clean (see cleanPath).
RouteMatch matchRoute(std::string_view path);

// The answer when no route takes a path (also when the static tree has no such entry).
inline constexpr unsigned kNoRouteStatus = 404;
inline constexpr std::string_view kNoRouteBody = "404 page not found\n";
Response noRouteReply();

}  // namespace sablenote::http
