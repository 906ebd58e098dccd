// The page template set: parsed once at start-up from the built-in tree, then rendered per request.
//
// Each file "templates/<file>.html" defines one named template, named by its first line
// ({{! define "navbar" }}), and includes others by name ({{> navbar}}). Inclusions are resolved at
// parse time, so rendering never parses. A parsed set is immutable and may be rendered from any
// number of threads at once; copies share it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/embedded.h"
#include "common/result.h"
#include "web/view.h"

namespace sablenote::web {

class Templates {
 public:
  // An empty set, in which every rendering fails; parseTemplates() gives a usable one.
  Templates() = default;

 private:
  struct Parsed;
  explicit Templates(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}

  friend Result<Templates> parseTemplates(EmbeddedTree templateFolder);
  friend Result<std::string> render(const Templates& tpl, const IndexResponse& view);

  std::shared_ptr<const Parsed> parsed_;
};

// Parses every file directly inside "templates" whose name ends in ".html" (deeper files and other
// files are ignored). Fails with the parser's error text, prefixed by the file's path, or when a
// file does not name its template, a name is defined twice, an inclusion names no template, the
// inclusions loop, or there is no template "base".
Result<Templates> parseTemplates(EmbeddedTree templateFolder);

// Renders the template "base" with `view`: the complete HTML document. Every value is HTML-escaped
// except the message text, which was escaped once when it was created.
Result<std::string> render(const Templates& tpl, const IndexResponse& view);

}  // namespace sablenote::web
