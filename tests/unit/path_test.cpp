/*
 * Checks the three path helpers with tables: cleaning a path to its canonical form, decoding
 * percent escapes, and escaping a path for output. The last check joins two of them and expects
 * decoding to restore what escaping was given.
 */
#include "http/path.h"

#include <gtest/gtest.h>

namespace sablenote::http {
namespace {

// A trailing slash survives cleaning, and ".." at the root is dropped. For "/a/b/c/../../d", the
// two ".." remove c and then b, which leaves "/a/d".
TEST(Path, CleanFormFollowsTheRules) {
  struct Case {
    const char* path;
    const char* clean;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"//r/x", "/r/x"},
      {"/r/./x", "/r/x"},
      {"/public/../r/x", "/r/x"},
      {"/r//x//", "/r/x/"},
      {"///", "/"},
      {"/./", "/"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/../../x/", "/x/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/.../x", "/.../x"},
      {"/..a/.b", "/..a/.b"},
      {"/r/x", "/r/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanPath(c.path), c.clean) << "path: \"" << c.path << "\"";
  }
}

// A "+" stays a plus sign, and decoded bytes need not be valid UTF-8. In "/%%41" the first "%" is
// followed by "%4", which is not two hex digits, so the whole path is refused.
TEST(Path, DecodingResolvesEscapesAndRejectsMalformedOnes) {
  struct Case {
    const char* raw;
    const char* decoded;  // nullptr: malformed
  };
  const Case cases[] = {
      {"/r/abc", "/r/abc"},
      {"/a%20b", "/a b"},
      {"/r/a%2Fb", "/r/a/b"},
      {"/a+b", "/a+b"},
      {"/%e9t%C3%A9", "/\xe9t\xc3\xa9"},
      {"/100%", nullptr},
      {"/%4", nullptr},
      {"/%zz", nullptr},
      {"/%%41", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> decoded = decodePath(c.raw);
    if (c.decoded == nullptr) {
      EXPECT_FALSE(decoded.ok()) << c.raw;
    } else {
      ASSERT_TRUE(decoded.ok()) << c.raw;
      EXPECT_EQ(*decoded, c.decoded) << c.raw;
    }
  }
}

TEST(Path, EscapingKeepsPathCharactersOnly) {
  EXPECT_EQ(escapePath("/r/x"), "/r/x");
  EXPECT_EQ(escapePath("/a b"), "/a%20b");
  EXPECT_EQ(escapePath("/a?b#c"), "/a%3Fb%23c");
  EXPECT_EQ(escapePath("/100%"), "/100%25");
  EXPECT_EQ(escapePath("/a:b@c=d;e"), "/a:b@c=d;e");
  EXPECT_EQ(escapePath("/\xe9\x01"), "/%E9%01");
  // Escaping undoes decoding.
  EXPECT_EQ(*decodePath(escapePath("/a b/%/?")), "/a b/%/?");
}

}  // namespace
}  // namespace sablenote::http
