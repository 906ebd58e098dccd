// The creation reply: the JSON object that tells the browser the new message's identifier.
//
// Strings are escaped so that the reply is safe even inside an HTML page: "<", ">" and "&" as
// \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, besides the escapes that
// JSON requires. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace sablenote::web {

// {"uid":"<uid>"} followed by a newline, with no blanks.
std::string creationReply(std::string_view uid);

}  // namespace sablenote::web
