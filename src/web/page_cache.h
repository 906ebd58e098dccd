// Pages rendered once at start-up.
//
// Every page depends only on the settings, except for one slot: the identifier on the confirmation
// page and the text on the message page. Each page is rendered once with a marker in its slot and
// cut there, so a request only joins prefix, slot and suffix. Immutable after build(); safe to read
// from any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "web/templates.h"

namespace sablenote::web {

class PageCache {
 public:
  // Renders every page of `tpl` for the application name `appName`. Fails with the rendering
  // error, or when a slot does not appear exactly once in its page.
  static Result<PageCache> build(const Templates& tpl, const std::string& appName);

  const std::string& home() const { return home_; }
  const std::string& about() const { return about_; }
  const std::string& confirmNotFound() const { return confirmNotFound_; }
  const std::string& messageNotFound() const { return messageNotFound_; }

  // The confirmation page for the identifier `uid` (HTML-escaped into the "OUI" link).
  std::string confirm(std::string_view uid) const;
  // The message page showing `text`, which was HTML-escaped once at creation and goes out raw.
  std::string message(std::string_view text) const;

 private:
  struct Cut {
    std::string prefix, suffix;
  };
  static Result<Cut> cutAtSlot(Result<std::string> page);
  static std::string join(const Cut& cut, std::string_view slot);

  std::string home_, about_, confirmNotFound_, messageNotFound_;
  Cut confirm_, message_;
};

}  // namespace sablenote::web
