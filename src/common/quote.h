// Quoting of untrusted texts inside error texts.
//
// The parsers' error texts show the input they refused, and those texts end up in log lines. The
// quoted form is one line of printable ASCII whatever the input holds, so a crafted input can
// neither break a log line nor forge another.
#pragma once

#include <string>
#include <string_view>

namespace sablenote {

// `text` between double quotes: `"` and `\` get a backslash, printable ASCII stays, every other
// byte (control bytes, bytes of multi-byte characters) is written as \xNN in lower-case hex
// (common/escape.h, Keep::kAscii).
std::string quote(std::string_view text);

}  // namespace sablenote
