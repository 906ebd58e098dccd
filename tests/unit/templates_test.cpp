/*
 * Tests the parsing of HTML templates and the pages rendered from them. builtIn() parses the
 * embedded folder once, page() renders one view from it, and the tests search the resulting string
 * with count() for numbers of occurrences or with expectInOrder() for sequence. TemplateSet feeds
 * small sets held in strings to the same parser, mainly to provoke parse errors. The searched
 * fragments are exact markup, so a change of spacing, attribute order or letter case in a template
 * can make them fail.
 */
#include "web/templates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/assets.h"

namespace sablenote::web {
namespace {

// Parsed on the first call and then shared by the tests of this process. If parsing fails, only
// the test that made that first call records the parse error; later ones get the empty set, on
// which render() fails.
Templates& builtIn() {
  static Templates tpl = [] {
    Result<Templates> parsed = parseTemplates(templateFolder());
    if (!parsed) ADD_FAILURE() << parsed.error().text;
    return parsed ? std::move(*parsed) : Templates();
  }();
  return tpl;
}

// EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
// function returning a string. After a failed render the result is empty, so later checks for
// expected markup fail as well.
std::string page(const IndexResponse& view) {
  Result<std::string> html = render(builtIn(), view);
  EXPECT_TRUE(html.ok()) << (html ? "" : html.error().text);
  return html ? *html : std::string();
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". An empty part would match at each position, so callers pass real text.
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Fails unless each part occurs in `text`, in the order given.
void expectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t from = 0;
  for (const std::string& part : parts) {
    const std::size_t at = text.find(part, from);
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << part;
    // Continuing behind the match keeps one piece of text from satisfying two parts.
    from = at + part.size();
  }
}

// The quote right after "upcase" keeps the plain item from matching the active one, so the two can
// be counted apart.
const std::string kHomeItem = R"(<li class="upcase"><a href="/">Accueil</a></li>)";
const std::string kHomeItemActive = R"(<li class="upcase active"><a href="/">Accueil</a></li>)";
const std::string kAboutItem = R"(<li class="upcase"><a href="/about">A propos</a></li>)";
const std::string kAboutItemActive =
    R"(<li class="upcase active"><a href="/about">A Propos</a></li>)";
const std::string kNotFound = "Message introuvable ou déjà consulté";
const std::string kQuestion = "Souhaitez-vous consulter le message ?";

TEST(Templates, PageSelectsBodyAndCurrentMenuItemInBothMenus) {
  // The empty name and "home" lead to the same page. "r" and "m" have no menu item of their own,
  // so both items stay inactive there.
  const struct {
    std::string page;
    std::string bodyMarker;
    std::string homeItem;
    std::string aboutItem;
  } cases[] = {
      {"", R"(<form id="form-message">)", kHomeItemActive, kAboutItem},
      {"home", R"(<form id="form-message">)", kHomeItemActive, kAboutItem},
      {"about", "À PROPOS", kHomeItem, kAboutItemActive},
      {"r", kQuestion, kHomeItem, kAboutItem},
      {"m", "Votre message</h4>", kHomeItem, kAboutItem},
  };
  const std::string markers[] = {R"(<form id="form-message">)", "À PROPOS", kQuestion,
                                 "Votre message</h4>"};
  for (const auto& c : cases) {
    SCOPED_TRACE("Page \"" + c.page + "\"");
    const std::optional<PageKind> kind = pageKindOf(c.page);
    ASSERT_TRUE(kind.has_value());
    const std::string html = page({.AppName = "app", .kind = *kind, .Arg1 = "id"});
    EXPECT_EQ(count(html, c.homeItem), 2);
    EXPECT_EQ(count(html, c.aboutItem), 2);
    for (const std::string& marker : markers) {
      // The markers of the other pages are searched too, so a page that prints a second body fails
      // even if its own is there.
      EXPECT_EQ(count(html, marker), marker == c.bodyMarker ? 1 : 0) << marker;
    }
  }
}

TEST(Templates, LoginPageKeepsTheLayoutAndTheMenuWithoutTheForm) {
  const std::string html = page({.AppName = "app", .kind = PageKind::kHome, .LoginRequired = true});
  EXPECT_EQ(count(html, "Connexion requise"), 1);
  EXPECT_EQ(count(html, R"(<form id="form-message">)"), 0);
  EXPECT_EQ(count(html, "/public/js/script.js"), 0);
  EXPECT_EQ(count(html, kHomeItemActive), 2);
  EXPECT_EQ(count(html, "/public/css/style.css"), 1);
  // The same view without the flag shows that the text depends on LoginRequired and is not a fixed
  // part of the layout.
  EXPECT_EQ(count(page({.AppName = "app", .kind = PageKind::kHome}), "Connexion requise"), 0);
}

TEST(Templates, DocumentLoadsItsResourcesInOrder) {
  const std::string html = page({.AppName = "quillmark-sablenote", .kind = PageKind::kHome});
  // rfind() with position 0 can match only at the start, so this is a prefix test that does not
  // scan the page.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"fr\">", 0), 0u) << html.substr(0, 40);
  // Order matters to the browser: style.css follows the other listed stylesheets, so its rules win
  // over earlier ones of equal weight, and jquery.js is loaded in the head, before the scripts in
  // the body run.
  expectInOrder(html, {
                          R"(<meta http-equiv="Content-Type" content="text/html; charset=UTF-8">)",
                          R"(<meta name="viewport")",
                          R"(<meta http-equiv="X-UA-Compatible" content="ie=edge">)",
                          R"(<link rel="shortcut icon" href="/public/img/favicon.png")",
                          "<title>quillmark-sablenote</title>",
                          "/public/fonts/material-icons.css",
                          R"(href="/public/css/materialize.min.css")",
                          R"(href="/public/css/night-owl.css")",
                          R"(href="/public/css/style.css")",
                          R"(<script src="/public/js/jquery.js"></script>)",
                          "</head>",
                          R"(<body class="blue-grey darken-1 white-text">)",
                          R"(src="/public/img/logo.png")",
                          "<main>",
                          R"(<option value="72h" selected>3 Jours</option>)",
                          R"(<div id="url-container" class="input-field col s12 hide">)",
                          "M.textareaAutoResize",
                          R"(<script src="/public/js/script.js"></script>)",
                          "</main>",
                          R"(<footer class="page-footer blue-grey darken-4">)",
                          R"(<script src="/public/js/materialize.min.js"></script>)",
                          R"(<script src="/public/js/init.js"></script>)",
                          "</body>",
                      });
  EXPECT_EQ(count(html, "highlight.js"), 0);
}

TEST(Templates, ConfirmationAsksUnlessNothingIsStored) {
  const std::string found = page({.AppName = "app", .kind = PageKind::kConfirm, .Arg1 = "Ab3xYz"});
  expectInOrder(
      found,
      {kQuestion, "il sera détruit",
       R"(<a href="/" class="waves-effect waves-dark btn grey darken-1)", "<b>NON</b>", "<a></a>",
       R"(<a href="/m/Ab3xYz" class="waves-effect waves-dark btn orange)", "<b>OUI</b>"});
  EXPECT_EQ(count(found, kNotFound), 0);

  const std::string missing = page({.AppName = "app",
                                    .kind = PageKind::kConfirm,
                                    .Arg1 = "gone",
                                    .Data = "not found",
                                    .NotFound = true});
  // The fragment is joined without gaps, so the line breaks around the text are part of the check;
  // the message page shows the same text without them.
  EXPECT_EQ(
      count(missing, R"(<p class="upcase red-text center"><br>)" + kNotFound + "<br><br></p>"), 1);
  EXPECT_EQ(count(missing, kQuestion), 0);
  EXPECT_EQ(count(missing, "OUI"), 0);
  EXPECT_EQ(count(missing, "/m/gone"), 0);
}

TEST(Templates, MessagePanelShowsTheFlagNotTheText) {
  const std::string scripts[] = {
      R"(<script src="/public/js/highlight.js"></script>)",
      R"(<script src="/public/js/highlight-line.js"></script>)",
      "hljs.highlightAll();",
      "hljs.initLineNumbersOnLoad();",
  };
  // Data and the flag vary independently: "not found" appears with both flag values, and the flag
  // alone decides which panel is expected. An empty message counts as found and gives an empty
  // code block.
  const struct {
    std::optional<std::string> data;
    bool notFound;
    std::string shown;  // the expected code block, or the not-found paragraph
  } cases[] = {
      {"not found", true, R"(<p class="upcase red-text center">)" + kNotFound + "</p>"},
      {std::nullopt, true, R"(<p class="upcase red-text center">)" + kNotFound + "</p>"},
      // A message whose text happens to be the marker is still a message.
      {"not found", false, "<pre><code>not found</code></pre>"},
      {"", false, "<pre><code></code></pre>"},
      // Escaped once at creation: written as it stands, so the browser shows "<" and "&".
      {"a &lt; b &amp;&amp; c\nline 2\n", false,
       "<pre><code>a &lt; b &amp;&amp; c\nline 2\n</code></pre>"},
      // The text is data, never a template: tags in it print as typed.
      {"{{AppName}} {{> navbar}}", false, "<pre><code>{{AppName}} {{> navbar}}</code></pre>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.value_or("(absent)") + (c.notFound ? " / not found" : " / found"));
    const std::string html = page({.AppName = "app",
                                   .kind = PageKind::kMessage,
                                   .Arg1 = "id",
                                   .Data = c.data,
                                   .NotFound = c.notFound});
    EXPECT_EQ(count(html, c.shown), 1) << html;
    EXPECT_EQ(count(html, kNotFound), c.notFound ? 1 : 0);
    EXPECT_EQ(count(html, "<pre>"), c.notFound ? 0 : 1);
    for (const std::string& script : scripts) {
      EXPECT_EQ(count(html, script), c.notFound ? 0 : 1) << script;
    }
    // The code block has to come first, then the two library files, then the two calls, which need
    // the hljs object to exist.
    if (!c.notFound)
      expectInOrder(html, {"</pre>", scripts[0], scripts[1], scripts[2], scripts[3]});
  }
}

TEST(Templates, PrintedValuesAreEscapedButTheMessageIsNot) {
  const std::string redirect = page(
      {.AppName = R"(<b>"Note" & 'co'</b>)", .kind = PageKind::kConfirm, .Arg1 = R"(x"><script>)"});
  EXPECT_EQ(count(redirect, "<title>&lt;b&gt;&#34;Note&#34; &amp; &#39;co&#39;&lt;/b&gt;</title>"),
            1);
  // The closing quote directly after the escaped value shows that the quote inside Arg1 did not
  // end the attribute early.
  EXPECT_EQ(count(redirect, R"(href="/m/x&#34;&gt;&lt;script&gt;")"), 1);
  // Raw Arg1 ends in <script> and would be followed by the quote that closes href, which gives
  // this string. A bare <script> could also match a script of the page itself.
  EXPECT_EQ(count(redirect, "<script>\""), 0);

  // On any other page Arg1 is not printed at all.
  for (const PageKind other : {PageKind::kHome, PageKind::kAbout, PageKind::kMessage}) {
    EXPECT_EQ(
        count(page({.AppName = "app", .kind = other, .Arg1 = "SECOND-SEGMENT"}), "SECOND-SEGMENT"),
        0)
        << static_cast<int>(other);
  }
}

// A template set held in strings, for the parse failures.
class TemplateSet {
 public:
  // The loop reads files_ because the parameter has been moved from at that point.
  TemplateSet(std::vector<std::pair<std::string, std::string>> files) : files_(std::move(files)) {
    for (const auto& [path, data] : files_) tree_.push_back({path, data});
  }
  Result<Templates> parse() const { return parseTemplates(tree_); }

 private:
  std::vector<std::pair<std::string, std::string>> files_;
  std::vector<EmbeddedFile> tree_;
};

TEST(Templates, ParseFailuresNameTheirCause) {
  // base includes body, so a set with base alone is enough for the unknown-inclusion case. The
  // name of a template stands in a Mustache comment on its first line.
  const std::string base = "{{! define \"base\" }}\n<html>{{> body}}</html>\n";
  const std::string body = "{{! define \"body\" }}\n<p>{{AppName}}</p>\n";
  const struct {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  } cases[] = {
      {"unclosed section",
       {{"templates/base.html", base},
        {"templates/body.html", "{{! define \"body\" }}\n{{#found}}<p>\n"}},
       "templates/body.html: Unclosed section \"found\""},
      {"unclosed tag",
       {{"templates/base.html", "{{! define \"base\" }}\n<p>{{AppName</p>"}},
       "templates/base.html: Unclosed tag"},
      {"no name",
       {{"templates/base.html", base}, {"templates/body.html", "<p>body</p>\n"}},
       "templates/body.html: the first line must name the template"},
      {"name twice",
       {{"templates/base.html", base},
        {"templates/body.html", body},
        {"templates/other.html", body}},
       "templates/other.html: template \"body\" is already defined in templates/body.html"},
      {"unknown inclusion",
       {{"templates/base.html", base}},
       "templates/base.html: includes the unknown template \"body\""},
      {"inclusion loop",
       {{"templates/base.html", base}, {"templates/body.html", "{{! define \"body\" }}{{> base}}"}},
       "loop back to it"},
      {"no base", {{"templates/body.html", body}}, "no template named \"base\""},
      // Files outside "templates/*.html" are not part of the set.
      {"base only in a subdirectory",
       {{"templates/old/base.html", base}, {"templates/body.html", body}},
       "no template named \"base\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Templates> parsed = TemplateSet(c.files).parse();
    ASSERT_FALSE(parsed.ok());
    // Only part of the message is compared, so a case can give just the fragment that matters, as
    // "loop back to it" does.
    EXPECT_NE(parsed.error().text.find(c.error), std::string::npos) << parsed.error().text;
  }
}

TEST(Templates, SetIgnoresFilesOutsideItsFolderAndFileKind) {
  // "{{#broken" is an unclosed tag and would make parsing fail, so success shows that three files
  // were skipped: one for its extension, one for lying in a subfolder, one for lying in another
  // folder.
  Result<Templates> parsed =
      TemplateSet({
                      {"templates/base.html", "{{! define \"base\" }}\n<p>{{AppName}}</p>\n"},
                      {"templates/notes.txt", "{{#broken"},
                      {"templates/old/base.html", "{{#broken"},
                      {"public/x.html", "{{#broken"},
                  })
          .parse();
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  // The TemplateSet and its strings are gone by now, so this render relies on what the parsed
  // Templates keeps.
  Result<std::string> html = render(*parsed, {.AppName = "x"});
  ASSERT_TRUE(html.ok());
  // The line with the name leaves nothing behind, not even its newline.
  EXPECT_EQ(*html, "<p>x</p>\n");
}

// A default-constructed set has no "base" to start from. builtIn() returns such a set after a
// failed parse.
TEST(Templates, EmptySetFailsToRender) {
  Templates empty;
  EXPECT_FALSE(render(empty, {.AppName = "app"}).ok());
}

}  // namespace
}  // namespace sablenote::web
