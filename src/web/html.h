// HTML escaping of message texts before they are stored.
//
// Five characters become entities; every other byte, invalid UTF-8 and NUL included, is kept as
// it is. The pages print stored texts without escaping them again, so this is the only escaping
// a message text gets. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace sablenote::web {

// `text` with, in one pass, & → "&amp;", ' → "&#39;", < → "&lt;", > → "&gt;", " → "&#34;".
std::string htmlEscape(std::string_view text);

}  // namespace sablenote::web
