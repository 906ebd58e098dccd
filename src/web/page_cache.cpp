#include "web/page_cache.h"

#include "web/html.h"
#include "web/view.h"

namespace sablenote::web {
namespace {

// Stands in the slot while a page is rendered once. It holds no character that the escaping
// changes, and no page holds it otherwise.
constexpr std::string_view kSlotMarker =
    "\x1f"
    "sablenote-slot"
    "\x1f";

}  // namespace

Result<PageCache::Cut> PageCache::cutAtSlot(Result<std::string> page) {
  if (!page) return page.error();
  const auto at = page->find(kSlotMarker);
  if (at == std::string::npos || page->find(kSlotMarker, at + 1) != std::string::npos) {
    return Error{"page cache: the slot must appear exactly once in its page"};
  }
  return Cut{page->substr(0, at), page->substr(at + kSlotMarker.size())};
}

std::string PageCache::join(const Cut& cut, std::string_view slot) {
  std::string page;
  page.reserve(cut.prefix.size() + slot.size() + cut.suffix.size());
  page.append(cut.prefix).append(slot).append(cut.suffix);
  return page;
}

Result<PageCache> PageCache::build(const Templates& tpl, const std::string& appName) {
  PageCache cache;
  const std::string marker(kSlotMarker);
  struct Whole {
    std::string* into;
    IndexResponse view;
  };
  const Whole wholes[] = {
      {&cache.home_, {.AppName = appName, .Page = ""}},
      {&cache.about_, {.AppName = appName, .Page = "about"}},
      {&cache.confirmNotFound_, {.AppName = appName, .Page = "r", .NotFound = true}},
      {&cache.messageNotFound_, {.AppName = appName, .Page = "m", .NotFound = true}},
  };
  for (const auto& w : wholes) {
    auto page = render(tpl, w.view);
    if (!page) return page.error();
    *w.into = std::move(*page);
  }
  auto confirm = cutAtSlot(render(tpl, {.AppName = appName, .Page = "r", .Arg1 = marker}));
  if (!confirm) return confirm.error();
  auto message = cutAtSlot(render(tpl, {.AppName = appName, .Page = "m", .Data = marker}));
  if (!message) return message.error();
  cache.confirm_ = std::move(*confirm);
  cache.message_ = std::move(*message);
  return cache;
}

std::string PageCache::confirm(std::string_view uid) const {
  return join(confirm_, htmlEscape(uid));
}

std::string PageCache::message(std::string_view text) const { return join(message_, text); }

}  // namespace sablenote::web
