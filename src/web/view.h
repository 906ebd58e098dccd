// The view record of one page, filled by the dispatcher and read by the page cache and the
// templates.
//
// `kind` picks the page body and the current menu item; it is decided once, from the route's
// `page` variable, by pageKindOf(). `Page` keeps that variable as requested, for the log. `Arg1`
// is the message identifier of the confirmation page's "OUI" link. `Data` is the message text on
// the message page, already escaped for HTML when the message was created, and is printed as it
// stands. `NotFound` says that no message is stored under `Arg1`; `OpenFailed` that the message
// found there could not be opened (it was put back). `LoginRequired`, on the home page, shows
// that creating needs a login in place of the form. The templates test these flags, never the
// text of `Data`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sablenote::web {

// The pages there are: the home page (the creation form), the about page, the confirmation page
// ("r") and the message page ("m").
enum class PageKind { kHome, kAbout, kConfirm, kMessage };

// The page that the route variable `page` names: "" and "home" the home page, "about", "r" and
// "m"; none for any other name (compared case-sensitively).
inline std::optional<PageKind> pageKindOf(std::string_view page) {
  if (page.empty() || page == "home") return PageKind::kHome;
  if (page == "about") return PageKind::kAbout;
  if (page == "r") return PageKind::kConfirm;
  if (page == "m") return PageKind::kMessage;
  return std::nullopt;
}

// The route variable `page` of the creation endpoint (POST "/create"), which is no page.
inline constexpr std::string_view kCreatePage = "create";

struct IndexResponse {
  std::string AppName{};
  std::string Page{};
  PageKind kind = PageKind::kHome;
  std::string Arg1{};
  std::optional<std::string> Data{};
  bool NotFound = false;
  bool OpenFailed = false;     // the message page: a message was found but could not be opened
  bool LoginRequired = false;  // the home page: no form, a page saying that creating needs a login
};

}  // namespace sablenote::web
