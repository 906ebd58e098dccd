#include "secret/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace sablenote::secret {
namespace {

TEST(Hex, DecodesDigitPairsUpToTheFirstFault) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"00", std::string(1, '\0')},
      {"0a", "\x0a"},
      {"0A", "\x0a"},
      {"ff", "\xff"},
      {"FfeE", "\xff\xee"},
      {"0123456789abcdefABCDEF", "\x01\x23\x45\x67\x89\xab\xcd\xef\xab\xcd\xef"},
      {"123", "\x12"},   // a lone last character is ignored
      {"12\n", "\x12"},  // so is a line end after the digits
      {"12\r\n", "\x12"},
      {"12g4", "\x12"},  // a bad second pair stops decoding
      {"1g23", ""},      // a bad character in the first pair gives nothing
      {"g123", ""},
      {"12 34", "\x12"},  // a blank is not a digit
      {"0x12", ""},       // "0x" is not a pair of digits
      {"12\x80"
       "0",
       "\x12"},  // bytes above 0x7f are not digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexDecode(c.text), c.bytes) << "text: \"" << c.text << "\"";
  }
}

TEST(Hex, EncodesEveryByteAsTwoLowerCaseDigits) {
  EXPECT_EQ(hexEncode(""), "");
  EXPECT_EQ(hexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");

  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes.push_back(char(b));
  const std::string text = hexEncode(allBytes);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text.substr(0x9c * 2, 2), "9c");
  EXPECT_EQ(hexDecode(text), allBytes);
}

}  // namespace
}  // namespace sablenote::secret
