// The route table: which handler takes a clean, decoded request path.
//
// Routes are tried in this order: "/public/" (prefix, the static tree), then the exact templates
// "/{page}/{arg1}", "/{page}/", "/{page}" and "/" (the page handler). A variable matches one or
// more characters, none of them "/". Pure functions; the views returned point into the path.
// What a page route means (which paths are probes, how the metrics label it) is the
// application's to say, through a RouteClassifier: the front knows no page names.
#pragma once

#include <functional>
#include <string_view>

#include "http/content_type.h"
#include "http/message.h"

namespace sablenote::metrics {
enum class Route;
}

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

// The probes, which the front answers itself for GET and HEAD: liveness and readiness.
enum class Probe { kNone, kHealth, kReady };

// What the application makes of a clean path: the probe that it names, if any, and its label in
// the metrics when the page handler answers it (the static tree and the probes have labels of
// their own).
struct RouteClass {
  Probe probe;
  metrics::Route label;
};

// Called for every clean path that the front answers; pure and thread-safe.
using RouteClassifier = std::function<RouteClass(std::string_view cleanPath)>;

// The answer when no route takes a path (also when the static tree has no such entry).
inline constexpr unsigned kNoRouteStatus = 404;
inline constexpr std::string_view kNoRouteBody = "404 page not found\n";
Response noRouteReply();

}  // namespace sablenote::http
