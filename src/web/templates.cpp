/*
 * Turns a folder of template files into one mustache template and fills it with a page's values.
 * parseTemplates() gathers the named sources, checks each one alone, then has expand() paste the
 * included texts into "base", so that a single flat text is parsed for rendering. render() maps
 * the view record to flags and strings through viewData() and collects the output in pieces.
 * Failures travel as Error values, and the first one ends the parse.
 */
#include "web/templates.h"

#include <algorithm>
#include <kainjow/mustache.hpp>
#include <map>
#include <regex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/html.h"

namespace sablenote::web {

namespace mustache = kainjow::mustache;

namespace {

constexpr std::string_view kFolderPrefix = "templates/";
constexpr std::string_view kFileSuffix = ".html";
constexpr std::string_view kRootTemplate = "base";

// The first line of a template file: {{! define "name" }}. The line is dropped from the template.
const std::regex& defineLine() {
  // The pattern also takes the blanks and the one line break after the tag, so the body starts at
  // the next line.
  static const std::regex re(R"re(^\s*\{\{!\s*define\s+"([^"]+)"\s*\}\}[ \t]*\r?\n?)re");
  return re;
}

// An inclusion of a named template: {{> name}}.
const std::regex& inclusionTag() {
  static const std::regex re(R"(\{\{>\s*([^}\s]+)\s*\}\})");
  return re;
}

struct Source {
  std::string path;
  std::string body;  // without its define line
};

bool isTemplateFile(std::string_view path) {
  if (!path.starts_with(kFolderPrefix) || !path.ends_with(kFileSuffix)) return false;
  const std::string_view file = path.substr(kFolderPrefix.size());
  // Longer than the suffix means a non-empty stem: "templates/.html" leaves ".html", 5 characters
  // against 5, and is refused. A further slash means a deeper folder.
  return file.size() > kFileSuffix.size() && file.find('/') == std::string_view::npos;
}

// Replaces each inclusion in the template `name` with the included template's body, recursively.
// `open` holds the templates being expanded, to refuse an inclusion loop.
Result<std::string> expand(const std::map<std::string, Source>& sources, const std::string& name,
                           std::vector<std::string>& open) {
  // at() throws for an unknown name, so callers check that `name` is in `sources` first.
  const Source& source = sources.at(name);
  // `open` is the current chain from the root, not all templates seen: "base" may include "navbar"
  // twice, but "navbar" including "base" is refused.
  if (std::find(open.begin(), open.end(), name) != open.end()) {
    return Error{source.path + ": the inclusions of template \"" + name + "\" loop back to it"};
  }
  open.push_back(name);
  std::string out;
  // `last` marks the end of the text already copied. For "a{{> x}}b" the loop adds "a" and the
  // body of x, and the append after it adds "b".
  auto last = source.body.cbegin();
  for (std::sregex_iterator it(source.body.begin(), source.body.end(), inclusionTag()), end;
       it != end; ++it) {
    const std::string included = (*it)[1].str();
    if (!sources.contains(included)) {
      return Error{source.path + ": includes the unknown template \"" + included + "\""};
    }
    Result<std::string> body = expand(sources, included, open);
    if (!body) return body;
    out.append(last, (*it)[0].first);
    out += *body;
    last = (*it)[0].second;
  }
  out.append(last, source.body.cend());
  open.pop_back();
  return out;
}

// The flags and values that the templates test and print; the templates compare nothing.
mustache::data viewData(const IndexResponse& view, const PageOptions& options) {
  mustache::data data;
  data.set("AppName", view.AppName);
  data.set("Arg1", view.Arg1);
  data.set("isAbout", view.kind == PageKind::kAbout);
  data.set("isMessage", view.kind == PageKind::kMessage);
  data.set("isRedirect", view.kind == PageKind::kConfirm);
  // The home page has two bodies, chosen by LoginRequired; homeActive below holds for both.
  data.set("isHome", view.kind == PageKind::kHome && !view.LoginRequired);
  data.set("isLogin", view.kind == PageKind::kHome && view.LoginRequired);
  data.set("homeActive", view.kind == PageKind::kHome);
  data.set("aboutActive", view.kind == PageKind::kAbout);
  data.set("notFound", view.NotFound);
  data.set("openFailed", view.OpenFailed);
  data.set("found", !view.NotFound && !view.OpenFailed);
  // Already escaped text: a tag that escapes would escape it a second time. Without a message the
  // value is empty.
  data.set("data", view.Data.value_or(std::string()));
  data.set("destroyed", view.Destroyed);
  data.set("askQuestion", !view.NotFound && !view.Destroyed);
  data.set("protected", view.Protected);
  // The count doubles as the flag: 0 means there is no wrong answer to report.
  data.set("wrongPassphrase", view.AttemptsLeft > 0);
  data.set("attemptsLeft", std::to_string(view.AttemptsLeft));
  data.set("revealByPost", options.revealByPost);
  data.set("passphrases", options.passphrases);
  return data;
}

}  // namespace

struct Templates::Parsed {
  // Printed values are escaped like message texts at creation, so a page holds one kind of entity.
  explicit Parsed(const std::string& text) : base(text) {
    base.set_custom_escape([](const std::string& value) { return htmlEscape(value); });
  }
  mustache::mustache base;  // rendering records its errors here
};

// Defaulted here, not in the header, because unique_ptr can destroy Parsed only where that type is
// complete.
Templates::Templates() = default;
Templates::~Templates() = default;
Templates::Templates(Templates&&) noexcept = default;
Templates& Templates::operator=(Templates&&) noexcept = default;
Templates::Templates(std::unique_ptr<Parsed> parsed) : parsed_(std::move(parsed)) {}

Result<Templates> parseTemplates(EmbeddedTree templateFolder) {
  std::map<std::string, Source> sources;
  for (const EmbeddedFile& file : templateFolder) {
    if (!isTemplateFile(file.path)) continue;
    const std::string path(file.path);
    const std::string text(file.data);
    // The match holds iterators into `text`, which must therefore outlive it.
    std::smatch define;
    if (!std::regex_search(text, define, defineLine())) {
      return Error{path + ": the first line must name the template: {{! define \"name\" }}"};
    }
    const std::string name = define[1].str();
    if (auto existing = sources.find(name); existing != sources.end()) {
      return Error{path + ": template \"" + name + "\" is already defined in " +
                   existing->second.path};
    }
    Source source{path, define.suffix().str()};
    // Parsing each body alone lets the error name its file, and requires a section to open and
    // close within one file.
    if (mustache::mustache check(source.body); !check.is_valid()) {
      return Error{path + ": " + check.error_message()};
    }
    sources.emplace(name, std::move(source));
  }
  const std::string root(kRootTemplate);
  if (!sources.contains(root)) return Error{"no template named \"" + root + "\""};

  std::vector<std::string> open;
  Result<std::string> text = expand(sources, root, open);
  if (!text) return text.error();
  auto parsed = std::make_unique<Templates::Parsed>(*text);
  if (!parsed->base.is_valid()) {
    return Error{sources.at(root).path + " with its inclusions: " + parsed->base.error_message()};
  }
  return Templates(std::move(parsed));
}

Result<std::string> render(Templates& tpl, const IndexResponse& view, const PageOptions& options) {
  // True for a default-constructed set and for one that was moved from.
  if (!tpl.parsed_) return Error{"no template set loaded"};
  const mustache::data data = viewData(view, options);
  mustache::mustache& base = tpl.parsed_->base;
  std::string page;
  base.render(data, [&page](const std::string& part) { page += part; });
  if (!base.is_valid()) return Error{base.error_message()};
  return page;
}

}  // namespace sablenote::web
