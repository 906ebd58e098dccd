/*
 * Checks that htmlEscape replaces the two quote characters, the ampersand and the angle brackets,
 * and copies other bytes as they are, invalid UTF-8 included.
 */
#include "common/html.h"

#include <gtest/gtest.h>

#include <string>

namespace sablenote {
namespace {

// The last row passes lengths because its literals hold zero bytes: 5 bytes become 8, as the one
// "<" grows to four characters.
TEST(HtmlEscape, ReplacesTheFiveCharactersAndKeepsEveryOtherByte) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"&", "&amp;"},
      {"'", "&#39;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&#34;"},
      {"<b>", "&lt;b&gt;"},
      // One pass: an entity already in the text is escaped once more, not kept.
      {"&amp;", "&amp;amp;"},
      {"a < b && c > \"d\" 'e'", "a &lt; b &amp;&amp; c &gt; &#34;d&#34; &#39;e&#39;"},
      {"plain text, no change\n\t", "plain text, no change\n\t"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},
      {"\xff\xfe<\xc3", "\xff\xfe&lt;\xc3"},
      {std::string("a\0<\0b", 5), std::string("a\0&lt;\0b", 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlEscape(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace sablenote
