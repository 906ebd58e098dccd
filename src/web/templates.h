// The page template set: parsed once at start-up from the built-in tree, and rendered there too,
// once per page, by the page cache (web/page_cache.h). Requests never render.
//
// Each file "templates/<file>.html" defines one named template, named by its first line
// ({{! define "navbar" }}), and includes others by name ({{> navbar}}). Inclusions are resolved at
// parse time, so rendering never parses. Rendering records its errors in the set, so it needs the
// set itself, not a copy or a const view of it: use a set from one thread at a time. A set owns its
// parsed tree; it can be moved, not copied.
#pragma once

#include <memory>
#include <string>

#include "common/embedded.h"
#include "common/result.h"
#include "web/view.h"

namespace sablenote::web {

class Templates;

// Renders the template "base" with `view`: the complete HTML document of the page `view.kind`.
// Every value is HTML-escaped except the message text, which was escaped once when it was
// created. `view.Page` is not read. `options` sets what the settings change on every page; the
// defaults give the pages without the optional features. Fails on an empty set and with the
// renderer's error text.
Result<std::string> render(Templates& tpl, const IndexResponse& view,
                           const PageOptions& options = {});

class Templates {
 public:
  // An empty set, in which every rendering fails; parseTemplates() gives a usable one.
  Templates();
  ~Templates();
  Templates(Templates&&) noexcept;
  Templates& operator=(Templates&&) noexcept;
  Templates(const Templates&) = delete;
  Templates& operator=(const Templates&) = delete;

 private:
  struct Parsed;
  explicit Templates(std::unique_ptr<Parsed> parsed);

  friend Result<Templates> parseTemplates(EmbeddedTree templateFolder);
  friend Result<std::string> render(Templates& tpl, const IndexResponse& view,
                                    const PageOptions& options);

  std::unique_ptr<Parsed> parsed_;
};

// Parses every file directly inside "templates" whose name ends in ".html" (deeper files and other
// files are ignored). Fails with the parser's error text, prefixed by the file's path, or when a
// file does not name its template, a name is defined twice, an inclusion names no template, the
// inclusions loop, or there is no template "base".
Result<Templates> parseTemplates(EmbeddedTree templateFolder);

}  // namespace sablenote::web
