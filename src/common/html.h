// HTML escaping, shared by the pages (message texts, printed template values) and the static
// tree's directory listings.
//
// Five characters become entities; every other byte, invalid UTF-8 and NUL included, is kept as
// it is. The pages print stored message texts without escaping them again, so for a message text
// this is the only escaping it gets. Pure and thread-safe; header-only.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace sablenote {

namespace html_detail {

// The entity for each byte, empty for the bytes that stay as they are.
inline constexpr std::array<std::string_view, 256> kEntities = [] {
  std::array<std::string_view, 256> table{};
  table['&'] = "&amp;";
  table['\''] = "&#39;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  table['"'] = "&#34;";
  return table;
}();

}  // namespace html_detail

// The length of htmlEscape(text), from the same table, without making it.
inline std::size_t htmlEscapedSize(std::string_view text) {
  std::size_t size = text.size();
  for (const char c : text) {
    const std::size_t entity = html_detail::kEntities[static_cast<unsigned char>(c)].size();
    if (entity > 0) size += entity - 1;
  }
  return size;
}

// `text` with, in one pass, & → "&amp;", ' → "&#39;", < → "&lt;", > → "&gt;", " → "&#34;".
inline std::string htmlEscape(std::string_view text) {
  // Made at its exact size: a large text never holds a grown copy beside a half-full one.
  std::string out;
  out.reserve(htmlEscapedSize(text));
  std::size_t from = 0;  // start of the run of bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view entity = html_detail::kEntities[static_cast<unsigned char>(text[i])];
    if (entity.empty()) continue;
    out.append(text, from, i - from);
    out.append(entity);
    from = i + 1;
  }
  out.append(text, from);
  return out;
}

}  // namespace sablenote
