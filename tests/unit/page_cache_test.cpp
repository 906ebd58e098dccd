#include "web/page_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/assets.h"
#include "common/embedded.h"
#include "web/view.h"

namespace sablenote::web {
namespace {

// A page joined from the cache must be byte for byte the page that rendering gives.
TEST(PageCache, CachedPagesEqualRenderedPages) {
  auto tpl = parseTemplates(templateFolder());
  ASSERT_TRUE(tpl.ok()) << tpl.error().text;
  const std::string app = "my <app>";
  auto cache = PageCache::build(*tpl, app);
  ASSERT_TRUE(cache.ok()) << cache.error().text;

  const IndexResponse views[] = {
      {.AppName = app, .Page = "", .kind = PageKind::kHome},
      {.AppName = app, .Page = "home", .kind = PageKind::kHome, .Arg1 = "ignored"},
      {.AppName = app, .Page = "about", .kind = PageKind::kAbout},
      {.AppName = app, .Page = "r", .kind = PageKind::kConfirm, .Arg1 = "gone", .NotFound = true},
      {.AppName = app, .Page = "m", .kind = PageKind::kMessage, .Arg1 = "gone", .NotFound = true},
      {.AppName = app, .Page = "r", .kind = PageKind::kConfirm, .Arg1 = "abcXYZ23"},
      {.AppName = app, .Page = "r", .kind = PageKind::kConfirm, .Arg1 = "a\"<b>&'"},
      {.AppName = app, .Page = "m", .kind = PageKind::kMessage, .Arg1 = "id", .Data = "not found"},
      {.AppName = app, .Page = "m", .kind = PageKind::kMessage, .Data = "&lt;b&gt;\r\nx"},
      {.AppName = app, .Page = "m", .kind = PageKind::kMessage, .Data = ""},
      {.AppName = app, .Page = "m", .kind = PageKind::kMessage},
  };
  for (const IndexResponse& view : views) {
    auto rendered = render(*tpl, view);
    ASSERT_TRUE(rendered.ok()) << rendered.error().text;
    EXPECT_EQ(cache->page(view), *rendered) << "page " << view.Page << " arg1 " << view.Arg1;
  }
  EXPECT_EQ(cache->page({.kind = PageKind::kHome}).find("my <app>"), std::string::npos)
      << "the name is escaped";
}

// The cache cuts each page with a slot at its one marker; a template set that prints a slot
// twice, or not at all, cannot be cached.
TEST(PageCache, RefusesASlotThatIsNotPrintedExactlyOnce) {
  const struct {
    std::string what;
    std::string base;
  } cases[] = {
      {"identifier twice",
       "{{#isRedirect}}{{Arg1}}{{Arg1}}{{/isRedirect}}"
       "{{#isMessage}}{{{data}}}{{/isMessage}}"},
      {"no identifier", "{{#isMessage}}{{{data}}}{{/isMessage}}"},
      {"text twice",
       "{{#isRedirect}}{{Arg1}}{{/isRedirect}}"
       "{{#isMessage}}{{{data}}}{{{data}}}{{/isMessage}}"},
  };
  for (const auto& c : cases) {
    const std::string file = "{{! define \"base\" }}\n" + c.base;
    const std::vector<EmbeddedFile> tree{{"templates/base.html", file}};
    auto tpl = parseTemplates(tree);
    ASSERT_TRUE(tpl.ok()) << c.what << ": " << tpl.error().text;
    auto cache = PageCache::build(*tpl, "app");
    ASSERT_FALSE(cache.ok()) << c.what;
    EXPECT_NE(cache.error().text.find("exactly once"), std::string::npos) << cache.error().text;
  }
}

}  // namespace
}  // namespace sablenote::web
