/*
 * Cuts a path at its slashes into views, testing the static prefix first, so "/public/x" is never
 * a page while "/public" is one.
 */
#include "http/router.h"

namespace sablenote::http {

RouteMatch matchRoute(std::string_view path) {
  if (path.starts_with(kStaticPrefix)) {
    // Keeps the prefix's last slash: "/public/a.css" gives "/a.css", and "/public/" gives "/".
    return {RouteMatch::Kind::kStatic, path.substr(kStaticPrefix.size() - 1), {}, {}};
  }
  if (path == "/") return {RouteMatch::Kind::kPage, {}, {}, {}};
  if (!path.starts_with('/')) return {};

  // "/{page}", "/{page}/" or "/{page}/{arg1}": at most two slashes after the first one.
  std::string_view rest = path.substr(1);
  std::size_t slash = rest.find('/');
  std::string_view page = rest.substr(0, slash);
  if (page.empty()) return {};
  if (slash == std::string_view::npos) return {RouteMatch::Kind::kPage, {}, page, {}};
  std::string_view arg1 = rest.substr(slash + 1);
  // Without this, "/a/b/c" would match with "b/c" as arg1.
  if (arg1.find('/') != std::string_view::npos) return {};
  return {RouteMatch::Kind::kPage, {}, page, arg1};
}

// notFound() in static_files.cpp sets the same two headers itself; change both together.
Response noRouteReply() {
  return Response{.status = kNoRouteStatus,
                  .headers = {{"Content-Type", std::string(kPlainTextType)},
                              {"X-Content-Type-Options", "nosniff"}},
                  .body = std::string(kNoRouteBody)};
}

}  // namespace sablenote::http
