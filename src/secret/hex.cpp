/*
 * Converts between bytes and hex digits through two lookup tables built at compile time. hexEncode
 * sizes the whole string first and lets hexEncodeTo fill it, while hexDecode starts from the
 * largest possible result and cuts it to the pairs that were valid.
 */
#include "secret/hex.h"

#include <array>
#include <cstdint>

namespace sablenote::secret {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Every byte value as its two digits, so encoding is one table load per byte.
constexpr auto kEncodeTable = [] {
  std::array<char, 512> table{};
  for (int b = 0; b < 256; ++b) {
    table[2 * b] = kDigits[b >> 4];
    table[2 * b + 1] = kDigits[b & 0xF];
  }
  return table;
}();

constexpr std::int8_t kNotDigit = -1;

constexpr auto kDecodeTable = [] {
  std::array<std::int8_t, 256> table{};
  // Zero is a real digit value, so entries for other characters need a mark of their own.
  table.fill(kNotDigit);
  for (int d = 0; d < 10; ++d) table['0' + d] = std::int8_t(d);
  for (int d = 0; d < 6; ++d) {
    table['a' + d] = std::int8_t(10 + d);
    table['A' + d] = std::int8_t(10 + d);
  }
  return table;
}();

}  // namespace

char* hexEncodeTo(std::string_view bytes, char* out) {
  for (unsigned char b : bytes) {
    *out++ = kEncodeTable[2 * b];
    *out++ = kEncodeTable[2 * b + 1];
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  std::string text(2 * bytes.size(), '\0');
  hexEncodeTo(bytes, text.data());
  return text;
}

std::string hexDecode(std::string_view text) {
  std::string bytes(text.size() / 2, '\0');
  std::size_t n = 0;
  for (; n < bytes.size(); ++n) {
    // The cast keeps characters above 0x7F from giving a negative index where char is signed.
    std::int8_t high = kDecodeTable[static_cast<unsigned char>(text[2 * n])];
    std::int8_t low = kDecodeTable[static_cast<unsigned char>(text[2 * n + 1])];
    if (high == kNotDigit || low == kNotDigit) break;
    bytes[n] = char((high << 4) | low);
  }
  // n counts the bytes decoded before the break: "01ag" starts with room for 2 and is cut to 1.
  bytes.resize(n);
  return bytes;
}

}  // namespace sablenote::secret
