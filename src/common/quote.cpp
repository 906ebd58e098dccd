/*
 * Copies runs of ordinary text through appendEscaped and writes the backslash pairs itself, so no
 * byte is escaped twice.
 */
#include "common/quote.h"

#include "common/escape.h"

namespace sablenote {

std::string quote(std::string_view text) {
  static constexpr std::string_view kBackslashed = "\"\\";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t at = text.find_first_of(kBackslashed); at != std::string_view::npos;
       at = text.find_first_of(kBackslashed)) {
    appendEscaped(out, text.substr(0, at), Keep::kAscii);
    out.push_back('\\');
    out.push_back(text[at]);
    text.remove_prefix(at + 1);
  }
  // What follows the last quote or backslash, or the whole text without one.
  appendEscaped(out, text, Keep::kAscii);
  out.push_back('"');
  return out;
}

}  // namespace sablenote
