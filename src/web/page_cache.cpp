/*
 * Renders the pages ahead of requests and serves them by copying or joining strings. build()
 * passes each rendered page through addInlineScripts(), which gathers script digests into one list
 * shared by all pages, and cuts the pages that hold the slot marker in two with cutAtSlot().
 * page() then picks the stored page by the view's kind and flags, and puts the escaped identifier
 * or the message text between the two halves with join(). Scanning has to come before cutting or
 * moving, as it needs the whole page.
 */
#include "web/page_cache.h"

#include <algorithm>

#include "common/html.h"
#include "secret/digest.h"

namespace sablenote::web {
namespace {

// Stands in the slot while a page is rendered once. It holds no character that the escaping
// changes, and no page holds it otherwise.
constexpr std::string_view kSlotMarker =
    "\x1f"
    "sablenote-slot"
    "\x1f";

// Left without ">" so that a start tag with attributes matches too. The match is case-sensitive.
constexpr std::string_view kScriptOpen = "<script";
constexpr std::string_view kScriptClose = "</script";

}  // namespace

// Scans the rendered page for script elements; those without a src attribute are inline, and their
// text between the start tag's ">" and "</script" is what the browser hashes.
Status PageCache::addInlineScripts(std::string_view page) {
  for (std::size_t at = page.find(kScriptOpen); at != std::string_view::npos;
       at = page.find(kScriptOpen, at)) {
    const std::size_t tagEnd = page.find('>', at);
    // A start tag without ">" passes npos on, so the one test below catches both it and a missing
    // end tag.
    const std::size_t close =
        tagEnd == std::string_view::npos ? tagEnd : page.find(kScriptClose, tagEnd);
    if (close == std::string_view::npos) return Error{"page cache: a script element is not closed"};
    const std::string_view tag = page.substr(at, tagEnd - at);
    // Moves on before the continue below, or the loop would find the same element again.
    at = close + kScriptClose.size();
    // The leading blank keeps an attribute such as data-src= from counting as src=.
    if (tag.find(" src=") != std::string_view::npos) continue;
    // With tagEnd at 7 and close at 11, the text is the 3 characters at 8 to 10. Nothing is
    // trimmed, since the browser hashes blanks and line breaks too.
    const std::string_view text = page.substr(tagEnd + 1, close - tagEnd - 1);
    if (text.find(kSlotMarker) != std::string_view::npos) {
      return Error{"page cache: a slot cannot be inside an inline script"};
    }
    std::string source = "'sha256-" + secret::sha256Base64(text) + "'";
    if (std::find(scriptSources_.begin(), scriptSources_.end(), source) == scriptSources_.end()) {
      scriptSources_.push_back(std::move(source));
    }
  }
  return Ok{};
}

// Takes the Result of render() as it is, so that a failed rendering comes out as its own error
// rather than as a missing slot.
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

Result<PageCache> PageCache::build(Templates& tpl, const std::string& appName,
                                   const PageOptions& options) {
  PageCache cache;
  const std::string marker(kSlotMarker);
  // Pairs a view with the member that keeps its page. The pointers aim into the local cache, so
  // they are used up before it is returned.
  struct Whole {
    std::string* into;
    IndexResponse view;
  };
  const Whole wholes[] = {
      {&cache.home_, {.AppName = appName, .kind = PageKind::kHome}},
      {&cache.loginRequired_, {.AppName = appName, .kind = PageKind::kHome, .LoginRequired = true}},
      {&cache.about_, {.AppName = appName, .kind = PageKind::kAbout}},
      {&cache.confirmNotFound_, {.AppName = appName, .kind = PageKind::kConfirm, .NotFound = true}},
      {&cache.messageNotFound_, {.AppName = appName, .kind = PageKind::kMessage, .NotFound = true}},
      {&cache.messageOpenFailed_,
       {.AppName = appName, .kind = PageKind::kMessage, .OpenFailed = true}},
  };
  for (const auto& w : wholes) {
    auto page = render(tpl, w.view, options);
    if (!page) return page.error();
    if (auto scanned = cache.addInlineScripts(*page); !scanned) return scanned.error();
    *w.into = std::move(*page);
  }
  // The pages with a slot are scanned whole, marker included, before they are cut.
  Result<std::string> slotted[] = {
      render(tpl, {.AppName = appName, .kind = PageKind::kConfirm, .Arg1 = marker}, options),
      render(tpl, {.AppName = appName, .kind = PageKind::kMessage, .Data = marker}, options),
  };
  for (const auto& page : slotted) {
    if (!page) continue;  // cutAtSlot() reports it
    if (auto scanned = cache.addInlineScripts(*page); !scanned) return scanned.error();
  }
  auto confirm = cutAtSlot(std::move(slotted[0]));
  if (!confirm) return confirm.error();
  auto message = cutAtSlot(std::move(slotted[1]));
  if (!message) return message.error();
  cache.confirm_ = std::move(*confirm);
  cache.message_ = std::move(*message);
  if (options.passphrases) {
    auto destroyed =
        render(tpl, {.AppName = appName, .kind = PageKind::kConfirm, .Destroyed = true}, options);
    if (!destroyed) return destroyed.error();
    if (auto scanned = cache.addInlineScripts(*destroyed); !scanned) return scanned.error();
    cache.confirmDestroyed_ = std::move(*destroyed);
    // With 3 attempts, left runs 0, 1, 2: 0 gives the first question, and 1 and 2 land in
    // confirmWrong_[1] and [2]. A first wrong answer leaves 2, so no page for 3 is needed.
    for (int left = 0; left < options.passphraseAttempts; ++left) {
      auto page = render(tpl,
                         {.AppName = appName,
                          .kind = PageKind::kConfirm,
                          .Arg1 = marker,
                          .Protected = true,
                          .AttemptsLeft = left},
                         options);
      if (page) {
        if (auto scanned = cache.addInlineScripts(*page); !scanned) return scanned.error();
      }
      auto cut = cutAtSlot(std::move(page));
      if (!cut) return cut.error();
      if (left == 0) {
        cache.confirmProtected_ = std::move(*cut);
        cache.confirmWrong_.emplace_back();  // [0]: unused
      } else {
        cache.confirmWrong_.push_back(std::move(*cut));
      }
    }
  }
  return cache;
}

std::string PageCache::page(const IndexResponse& view) const {
  switch (view.kind) {
    case PageKind::kHome:
      return view.LoginRequired ? loginRequired_ : home_;
    case PageKind::kAbout:
      return about_;
    case PageKind::kConfirm:
      if (view.NotFound) return confirmNotFound_;
      // confirmProtected_ is set only when built with passphrases and at least one attempt;
      // without it both flags fall through to the plain question.
      if (view.Destroyed && confirmProtected_) return confirmDestroyed_;
      if (view.Protected && confirmProtected_) {
        // Zero, negative and too large counts give the question without the wrong answer's line;
        // the cast is made only once the count is known to be positive.
        const bool counted = view.AttemptsLeft > 0 &&
                             static_cast<std::size_t>(view.AttemptsLeft) < confirmWrong_.size();
        return join(counted ? confirmWrong_[static_cast<std::size_t>(view.AttemptsLeft)]
                            : *confirmProtected_,
                    htmlEscape(view.Arg1));
      }
      return join(confirm_, htmlEscape(view.Arg1));
    case PageKind::kMessage:
      if (view.NotFound) return messageNotFound_;
      if (view.OpenFailed) return messageOpenFailed_;
      return join(message_, view.Data.value_or(""));
  }
  return home_;  // not reached: every kind is handled above
}

}  // namespace sablenote::web
