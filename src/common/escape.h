// Escaping of untrusted bytes, so that a text taken from a request can be shown in one line.
//
// The bytes that could break a line, forge another or upset a terminal are written as \xNN in
// lower-case hex; every other byte is copied. One definition serves the quoted texts of the
// parsers' errors (common/quote.h) and every log line (log/log.h). Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace sablenote {

// What passes unescaped besides printable ASCII (0x20 to 0x7e): nothing, or characters written
// in valid UTF-8 other than the C1 controls (U+0080 to U+009F) and the line and paragraph
// separators (U+2028, U+2029).
enum class Keep { kAscii, kUtf8 };

// Appends `text` to `out`, each control byte (below 0x20, 0x7f) and each byte that `keep` does not
// let pass written as \xNN. Malformed UTF-8 (a stray continuation byte, a truncated or overlong
// sequence, a surrogate, a code point above U+10FFFF) is escaped byte by byte.
void appendEscaped(std::string& out, std::string_view text, Keep keep);

// True when appendEscaped() would copy `text` unchanged.
bool needsNoEscape(std::string_view text, Keep keep);

}  // namespace sablenote
