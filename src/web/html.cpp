#include "web/html.h"

#include <array>

namespace sablenote::web {
namespace {

// The entity for each byte, empty for the bytes that stay as they are.
constexpr std::array<std::string_view, 256> kEntities = [] {
  std::array<std::string_view, 256> table{};
  table['&'] = "&amp;";
  table['\''] = "&#39;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  table['"'] = "&#34;";
  return table;
}();

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  std::size_t from = 0;  // start of the run of bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view entity = kEntities[static_cast<unsigned char>(text[i])];
    if (entity.empty()) continue;
    out.append(text, from, i - from);
    out.append(entity);
    from = i + 1;
  }
  out.append(text, from);
  return out;
}

}  // namespace sablenote::web
