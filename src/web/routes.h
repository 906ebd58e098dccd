// The service's routes as the front needs to know them: which paths are the probes, and the label
// under which the metrics count each page route. The page names come from the page table
// (web/view.h); the front takes classifyRoute() as its route classifier (http/router.h). Pure and
// thread-safe.
#pragma once

#include <string_view>

#include "http/router.h"

namespace sablenote::web {

inline constexpr std::string_view kLivenessPath = "/healthz";
inline constexpr std::string_view kReadinessPath = "/readyz";

// The probe that `cleanPath` names, exactly (not "/healthz/"), and the metrics label of its page
// route: a page of the page table, the creation endpoint, or "other" for any other path.
// REQUIRES: `cleanPath` is clean (see http::cleanPath).
http::RouteClass classifyRoute(std::string_view cleanPath);

}  // namespace sablenote::web
