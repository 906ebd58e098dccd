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
// text of `Data`. `Protected`, `AttemptsLeft` and `Destroyed` pick the states of the
// confirmation page of a message protected by a passphrase.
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
  // The confirmation page: the message is protected by a passphrase, which its form asks for.
  bool Protected = false;
  // The confirmation page of a protected message, after a wrong answer: the answers left (> 0).
  int AttemptsLeft = 0;
  // The confirmation page: too many wrong answers destroyed the message.
  bool Destroyed = false;
};

// What the pages look like under the settings, the same for every request.
struct PageOptions {
  bool revealByPost = false;  // the confirmation page's "OUI" posts its form
  bool passphrases = false;   // the home page offers a passphrase
  int passphraseAttempts = 5;
};

}  // namespace sablenote::web
