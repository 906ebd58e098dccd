// Content types: the ones of the server's own answers, by file name extension, and detected from
// the first bytes of a body.
//
// Detection follows the usual browser sniffing rules in a reduced form: well-known signatures
// (HTML, XML, PDF, images, archives, fonts, byte order marks), then plain text when the first
// 512 bytes hold no binary control bytes, else "application/octet-stream". Pure functions.
#pragma once

#include <string_view>

namespace sablenote::http {

// The media types that the server's own answers carry.
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonType = "application/json";

// The type of a file named `name` by its extension; empty when the extension is not known.
std::string_view typeByExtension(std::string_view name);

// The type detected from the first bytes of `data` (only the first 512 are looked at).
std::string_view detectContentType(std::string_view data);

}  // namespace sablenote::http
