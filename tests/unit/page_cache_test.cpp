#include "web/page_cache.h"

#include <gtest/gtest.h>

#include "common/assets.h"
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

  struct Case {
    IndexResponse view;
    std::string cached;
  };
  const Case cases[] = {
      {{.AppName = app, .Page = ""}, cache->home()},
      {{.AppName = app, .Page = "about"}, cache->about()},
      {{.AppName = app, .Page = "r", .NotFound = true}, cache->confirmNotFound()},
      {{.AppName = app, .Page = "m", .NotFound = true}, cache->messageNotFound()},
      {{.AppName = app, .Page = "r", .Arg1 = "abcXYZ23"}, cache->confirm("abcXYZ23")},
      {{.AppName = app, .Page = "r", .Arg1 = "a\"<b>&'"}, cache->confirm("a\"<b>&'")},
      {{.AppName = app, .Page = "m", .Data = "not found"}, cache->message("not found")},
      {{.AppName = app, .Page = "m", .Data = "&lt;b&gt;\r\nx"}, cache->message("&lt;b&gt;\r\nx")},
      {{.AppName = app, .Page = "m", .Data = ""}, cache->message("")},
  };
  for (const auto& c : cases) {
    auto rendered = render(*tpl, c.view);
    ASSERT_TRUE(rendered.ok());
    EXPECT_EQ(c.cached, *rendered) << "page " << c.view.Page << " arg1 " << c.view.Arg1;
  }
  EXPECT_EQ(cache->home().find("my <app>"), std::string::npos) << "the name is escaped";
}

}  // namespace
}  // namespace sablenote::web
