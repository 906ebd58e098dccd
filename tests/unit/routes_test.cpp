/*
 * Checks that one call sorts a request path two ways, as a health probe and as a metrics label.
 * Paths that are not known pages share the label `kOther`, so arbitrary request paths do not add
 * labels of their own.
 */
#include "web/routes.h"

#include <gtest/gtest.h>

#include <string>

#include "metrics/metrics.h"

namespace sablenote::web {
namespace {

using http::Probe;
using metrics::Route;

// Probe names must match to the last character, so "/healthz/" is no probe, whereas a page route
// tolerates the trailing slash: "/about/" is still labelled `kAbout`. The probes themselves carry
// `kOther`.
TEST(Routes, NameTheProbesExactlyAndLabelEachPageRouteByThePageTable) {
  struct Case {
    std::string path;
    Probe probe;
    Route label;
  };
  const Case cases[] = {
      {"/healthz", Probe::kHealth, Route::kOther},
      {"/readyz", Probe::kReady, Route::kOther},
      {"/healthz/", Probe::kNone, Route::kOther},  // the page "healthz", which is none
      {"/readyz/x", Probe::kNone, Route::kOther},
      {"/", Probe::kNone, Route::kHome},
      {"/home", Probe::kNone, Route::kHome},
      {"/about/", Probe::kNone, Route::kAbout},
      {"/r/Ab3xYz", Probe::kNone, Route::kConfirm},
      {"/m/Ab3xYz", Probe::kNone, Route::kMessage},
      {"/create", Probe::kNone, Route::kCreate},
      {"/About", Probe::kNone, Route::kOther},  // names are case-sensitive
      {"/r/a/b", Probe::kNone, Route::kOther},  // no route takes it
      {"/metrics", Probe::kNone, Route::kOther},
  };
  for (const Case& c : cases) {
    const http::RouteClass got = classifyRoute(c.path);
    EXPECT_EQ(got.probe, c.probe) << c.path;
    EXPECT_EQ(got.label, c.label) << c.path;
  }
}

}  // namespace
}  // namespace sablenote::web
