#include "common/escape.h"

namespace sablenote {
namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence of a character that may pass at the start of `text`, or
// 0 when the first byte must be escaped.
std::size_t passingSequence(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!isContinuation(at(i))) return 0;
  }
  if (lead == 0xC2 && at(1) <= 0x9F) return 0;                            // C1 controls
  if (lead == 0xE2 && at(1) == 0x80 && (at(2) & 0xFE) == 0xA8) return 0;  // U+2028, U+2029
  return length;
}

bool printable(unsigned char byte) { return byte >= 0x20 && byte < 0x7f; }

}  // namespace

void appendEscaped(std::string& out, std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    std::size_t copied = printable(byte) ? 1 : 0;
    if (copied == 0 && keep == Keep::kUtf8 && byte >= 0x80) copied = passingSequence(text);
    if (copied > 0) {
      out.append(text.substr(0, copied));
      text.remove_prefix(copied);
      continue;
    }
    out.append("\\x");
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
    text.remove_prefix(1);
  }
}

bool needsNoEscape(std::string_view text, Keep keep) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    std::size_t passing = printable(byte) ? 1 : 0;
    if (passing == 0 && keep == Keep::kUtf8 && byte >= 0x80) passing = passingSequence(text);
    if (passing == 0) return false;
    text.remove_prefix(passing);
  }
  return true;
}

}  // namespace sablenote
