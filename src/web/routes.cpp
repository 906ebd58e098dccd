/*
 * Sorts a cleaned request path into a probe kind and a metrics label. The two probe paths are
 * compared first; other paths go through http::matchRoute(), and those that match a page get their
 * label from its name.
 */
#include "web/routes.h"

#include <optional>

#include "metrics/metrics.h"
#include "web/view.h"

namespace sablenote::web {
namespace {

metrics::Route labelOf(std::string_view page) {
  // Tested by name, because creating has no PageKind of its own.
  if (page == kCreatePage) return metrics::Route::kCreate;
  const std::optional<PageKind> kind = pageKindOf(page);
  // Unknown names share one label, so requests cannot add new ones.
  if (!kind) return metrics::Route::kOther;
  switch (*kind) {
    case PageKind::kHome:
      return metrics::Route::kHome;
    case PageKind::kAbout:
      return metrics::Route::kAbout;
    case PageKind::kConfirm:
      return metrics::Route::kConfirm;
    case PageKind::kMessage:
      return metrics::Route::kMessage;
  }
  return metrics::Route::kOther;
}

}  // namespace

http::RouteClass classifyRoute(std::string_view cleanPath) {
  if (cleanPath == kLivenessPath) return {http::Probe::kHealth, metrics::Route::kOther};
  if (cleanPath == kReadinessPath) return {http::Probe::kReady, metrics::Route::kOther};
  const http::RouteMatch route = http::matchRoute(cleanPath);
  if (route.kind != http::RouteMatch::Kind::kPage)
    return {http::Probe::kNone, metrics::Route::kOther};
  return {http::Probe::kNone, labelOf(route.page)};
}

}  // namespace sablenote::web
