/*
 * Checks the exact bytes of creationReply: a JSON object with a single uid member, then a newline.
 */
#include "web/json.h"

#include <gtest/gtest.h>

#include <string>

namespace sablenote::web {
namespace {

TEST(CreationReply, IsTheUidMemberAndANewline) {
  EXPECT_EQ(creationReply("Gu7yVHUS4Jh3ZkDNdTBkCq"), "{\"uid\":\"Gu7yVHUS4Jh3ZkDNdTBkCq\"}\n");
  EXPECT_EQ(creationReply(""), "{\"uid\":\"\"}\n");
}

TEST(CreationReply, EscapesStringsSafelyForHtml) {
  const struct {
    std::string uid;
    std::string member;
  } cases[] = {
      {"<>&", R"(\u003c\u003e\u0026)"},
      {"\"\\", R"(\"\\)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string("\0\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u2028b\u2029)"},
      {"\xe2\x80\xa7 caf\xc3\xa9", "\xe2\x80\xa7 caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(creationReply(c.uid), "{\"uid\":\"" + c.member + "\"}\n");
  }
}

}  // namespace
}  // namespace sablenote::web
