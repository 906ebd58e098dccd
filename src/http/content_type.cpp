/*
 * Picks a media type from a name's extension or from a body's first bytes. Detection goes from
 * exact tests to loose ones: byte signatures, the WebP container, HTML tags, an XML declaration,
 * then a scan for control bytes. The views returned are empty or point at string literals, so they
 * outlive the argument.
 */
#include "http/content_type.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace sablenote::http {
namespace {

constexpr std::size_t kSniffLength = 512;

struct Extension {
  std::string_view suffix;
  std::string_view type;
};
constexpr std::array kExtensions{
    Extension{".css", "text/css; charset=utf-8"},
    Extension{".js", "text/javascript; charset=utf-8"},
    Extension{".png", "image/png"},
    Extension{".html", kHtmlType},
};

// Exact byte signatures at the start of the data.
struct Signature {
  std::string_view prefix;
  std::string_view type;
};
using namespace std::string_view_literals;
// The sv suffix keeps embedded NULs: as a plain C string, an entry that starts with a NUL would
// become an empty prefix, which matches every body.
constexpr std::array kSignatures{
    Signature{"%PDF-"sv, "application/pdf"},
    Signature{"%!PS-Adobe-"sv, "application/postscript"},
    Signature{"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    Signature{"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    Signature{"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    Signature{"\0\0\1\0"sv, "image/x-icon"},
    Signature{"\0\0\2\0"sv, "image/x-icon"},
    Signature{"BM"sv, "image/bmp"},
    Signature{"GIF87a"sv, "image/gif"},
    Signature{"GIF89a"sv, "image/gif"},
    Signature{"\x89PNG\r\n\x1A\n"sv, "image/png"},
    Signature{"\xFF\xD8\xFF"sv, "image/jpeg"},
    Signature{"wOFF"sv, "font/woff"},
    Signature{"wOF2"sv, "font/woff2"},
    Signature{"\x1F\x8B\x08"sv, "application/x-gzip"},
    Signature{"PK\x03\x04"sv, "application/zip"},
    Signature{"\0asm"sv, "application/wasm"},
};

// Markup that makes a body HTML when it opens the data (after white space), compared without
// regard to case and followed by a blank or ">".
constexpr std::array kHtmlTags{
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

bool isWhiteSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Only data is upper-cased, so prefix must already be in upper case.
bool startsWithIgnoringCase(std::string_view data, std::string_view prefix) {
  if (data.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), data.begin(), [](char p, char d) {
    return std::toupper(static_cast<unsigned char>(d)) == static_cast<unsigned char>(p);
  });
}

bool isHtml(std::string_view data) {
  for (std::string_view tag : kHtmlTags) {
    // A failed tag moves on to the next: "<br>" matches "<B" but is followed by "r", then matches
    // "<BR" followed by ">".
    if (!startsWithIgnoringCase(data, tag) || data.size() == tag.size()) continue;
    char next = data[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, as do bytes from
// 0x20 up, so UTF-8 passes.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view typeByExtension(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  // A dot in a directory name is no extension: "v1.2/readme" has its last dot at 2 and its slash
  // at 4, so the result is empty.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string_view suffix = name.substr(dot);
  for (const Extension& e : kExtensions) {
    if (e.suffix == suffix) return e.type;
  }
  return {};
}

std::string_view detectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  for (const Signature& s : kSignatures) {
    if (data.starts_with(s.prefix)) return s.type;
  }
  // Bytes 4 to 7 hold a size that varies, so a plain prefix cannot match; 8 + 6 = 14 bytes are
  // needed.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }

  std::string_view text = data;
  while (!text.empty() && isWhiteSpace(text.front())) text.remove_prefix(1);
  if (isHtml(text)) return kHtmlType;
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  // Empty data gets this far and holds no binary byte, so it is plain text.
  bool binary = std::any_of(data.begin(), data.end(),
                            [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : kPlainTextType;
}

}  // namespace sablenote::http
