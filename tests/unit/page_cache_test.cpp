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
      {.AppName = app, .Page = "", .kind = PageKind::kHome, .LoginRequired = true},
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

// Under the optional settings the cached pages are the rendered ones too, and hold their states:
// the "OUI" that posts, the passphrase fields, the wrong answer's count and the destroyed message.
TEST(PageCache, OptionalStatesAreCachedAsRendered) {
  auto tpl = parseTemplates(templateFolder());
  ASSERT_TRUE(tpl.ok()) << tpl.error().text;
  const PageOptions options{.revealByPost = true, .passphrases = true, .passphraseAttempts = 3};
  auto cache = PageCache::build(*tpl, "app", options);
  ASSERT_TRUE(cache.ok()) << cache.error().text;

  struct Case {
    IndexResponse view;
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
  };
  const std::string postForm = "<form method=\"post\" action=\"/m/id23\"";
  const Case cases[] = {
      {{.kind = PageKind::kHome},
       {"name=\"passphrase\"", "autocomplete=\"new-password\"",
        "<label for=\"passphrase\">Phrase secrète (facultatif)</label>"},
       {}},
      {{.kind = PageKind::kConfirm, .Arg1 = "id23"},
       {postForm, "<b>OUI</b></button></form>"},
       {"href=\"/m/", "name=\"passphrase\""}},
      {{.kind = PageKind::kConfirm, .Arg1 = "id23", .Protected = true},
       {postForm, "name=\"passphrase\"", "<label for=\"passphrase\">Phrase secrète</label>"},
       {"Essais restants", "href=\"/m/"}},
      {{.kind = PageKind::kConfirm, .Arg1 = "id23", .Protected = true, .AttemptsLeft = 2},
       {postForm, "Phrase secrète incorrecte. Essais restants : 2"},
       {}},
      {{.kind = PageKind::kConfirm, .Arg1 = "id23", .Protected = true, .AttemptsLeft = 1},
       {"Essais restants : 1"},
       {}},
      {{.kind = PageKind::kConfirm, .Arg1 = "id23", .Destroyed = true},
       {"Trop d'essais : le message a été détruit."},
       {"id23", "<form"}},
  };
  for (const Case& c : cases) {
    IndexResponse named = c.view;
    named.AppName = "app";
    auto rendered = render(*tpl, named, options);
    ASSERT_TRUE(rendered.ok()) << rendered.error().text;
    const std::string page = cache->page(c.view);
    EXPECT_EQ(page, *rendered);
    for (const auto& text : c.holds) EXPECT_NE(page.find(text), std::string::npos) << text;
    for (const auto& text : c.lacks) EXPECT_EQ(page.find(text), std::string::npos) << text;
  }

  // Without the settings, none of it: the pages are the ones built without options.
  auto plain = PageCache::build(*tpl, "app");
  ASSERT_TRUE(plain.ok());
  for (const IndexResponse& view : {IndexResponse{.kind = PageKind::kHome},
                                    IndexResponse{.kind = PageKind::kConfirm, .Arg1 = "id23"}}) {
    IndexResponse named = view;
    named.AppName = "app";
    const std::string page = plain->page(view);
    EXPECT_EQ(page, *render(*tpl, named));
    EXPECT_EQ(page.find("passphrase"), std::string::npos);
    EXPECT_EQ(page.find("<form method=\"post\""), std::string::npos);
  }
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

// Builds the cache of a one-file template set whose base template is `base`.
Result<PageCache> buildFrom(const std::string& base) {
  const std::string file = "{{! define \"base\" }}\n" + base;
  const std::vector<EmbeddedFile> tree{{"templates/base.html", file}};
  auto tpl = parseTemplates(tree);
  if (!tpl) return tpl.error();
  return PageCache::build(*tpl, "app");
}

// The policy names each inline script of every page by the SHA-256 of its exact text, once;
// scripts loaded from a file are not inline.
TEST(PageCache, InlineScriptSourcesAreTheDigestsOfEveryPagesScripts) {
  auto cache = buildFrom(
      "<script src=\"/public/js/x.js\"></script><script>a()</script>"
      "{{#isRedirect}}{{Arg1}}<script>a()</script>{{/isRedirect}}"
      "{{#isMessage}}{{{data}}}<script type=\"text/javascript\">b()</script>{{/isMessage}}");
  ASSERT_TRUE(cache.ok()) << cache.error().text;
  EXPECT_EQ(cache->inlineScriptSources(),
            (std::vector<std::string>{"'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='",
                                      "'sha256-cf242PFc/kb7xD0Qzhsmd9vvRkc+cWFmbi+k+YvtdKc='"}));
}

// The built-in pages: the home page's script and the message page's one.
TEST(PageCache, BuiltInPagesHaveTwoInlineScripts) {
  auto tpl = parseTemplates(templateFolder());
  ASSERT_TRUE(tpl.ok()) << tpl.error().text;
  auto cache = PageCache::build(*tpl, "app");
  ASSERT_TRUE(cache.ok()) << cache.error().text;
  EXPECT_EQ(cache->inlineScriptSources().size(), 2u);
}

// A script whose text changes with each request, or that does not end, cannot be named.
TEST(PageCache, RefusesASlotInsideAnInlineScriptAndAnUnclosedScript) {
  const struct {
    std::string base, error;
  } cases[] = {
      {"{{#isRedirect}}<script>go('{{Arg1}}')</script>{{/isRedirect}}{{#isMessage}}{{{data}}}"
       "{{/isMessage}}",
       "inside an inline script"},
      {"{{#isRedirect}}{{Arg1}}{{/isRedirect}}{{#isMessage}}<script>{{{data}}}</script>"
       "{{/isMessage}}",
       "inside an inline script"},
      {"{{#isRedirect}}{{Arg1}}{{/isRedirect}}{{#isMessage}}{{{data}}}{{/isMessage}}<script>a()",
       "not closed"},
  };
  for (const auto& c : cases) {
    auto cache = buildFrom(c.base);
    ASSERT_FALSE(cache.ok()) << c.base;
    EXPECT_NE(cache.error().text.find(c.error), std::string::npos) << cache.error().text;
  }
}

}  // namespace
}  // namespace sablenote::web
