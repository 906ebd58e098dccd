// The view record of one rendered page, filled by the dispatcher and read only by the templates.
//
// `Page` picks the page body ("about", "m" for a message, "r" for the confirmation, anything else
// the home page) and the current menu item; `Arg1` is the message identifier of the confirmation
// page's "OUI" link. `Data` is the message text on the message page, already escaped for HTML when
// the message was created, and is printed as it stands. `NotFound` says that no message is stored
// under `Arg1`; the templates test this flag, never the text of `Data`.
#pragma once

#include <optional>
#include <string>

namespace sablenote::web {

struct IndexResponse {
  std::string AppName{};
  std::string Page{};
  std::string Arg1{};
  std::optional<std::string> Data{};
  bool NotFound = false;
};

}  // namespace sablenote::web
