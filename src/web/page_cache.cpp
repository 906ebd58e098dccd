#include "web/page_cache.h"

#include "common/html.h"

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

Result<PageCache> PageCache::build(Templates& tpl, const std::string& appName) {
  PageCache cache;
  const std::string marker(kSlotMarker);
  struct Whole {
    std::string* into;
    IndexResponse view;
  };
  const Whole wholes[] = {
      {&cache.home_, {.AppName = appName, .kind = PageKind::kHome}},
      {&cache.about_, {.AppName = appName, .kind = PageKind::kAbout}},
      {&cache.confirmNotFound_, {.AppName = appName, .kind = PageKind::kConfirm, .NotFound = true}},
      {&cache.messageNotFound_, {.AppName = appName, .kind = PageKind::kMessage, .NotFound = true}},
  };
  for (const auto& w : wholes) {
    auto page = render(tpl, w.view);
    if (!page) return page.error();
    *w.into = std::move(*page);
  }
  auto confirm =
      cutAtSlot(render(tpl, {.AppName = appName, .kind = PageKind::kConfirm, .Arg1 = marker}));
  if (!confirm) return confirm.error();
  auto message =
      cutAtSlot(render(tpl, {.AppName = appName, .kind = PageKind::kMessage, .Data = marker}));
  if (!message) return message.error();
  cache.confirm_ = std::move(*confirm);
  cache.message_ = std::move(*message);
  return cache;
}

std::string PageCache::page(const IndexResponse& view) const {
  switch (view.kind) {
    case PageKind::kHome:
      return home_;
    case PageKind::kAbout:
      return about_;
    case PageKind::kConfirm:
      return view.NotFound ? confirmNotFound_ : join(confirm_, htmlEscape(view.Arg1));
    case PageKind::kMessage:
      return view.NotFound ? messageNotFound_ : join(message_, view.Data.value_or(""));
  }
  return home_;  // not reached: every kind is handled above
}

}  // namespace sablenote::web
