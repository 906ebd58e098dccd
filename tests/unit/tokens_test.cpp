/*
 * Exercises the token file from both ends: parsing its text into a set that turns a presented
 * token into a name, and appending a new token to it. An entry is a name, a colon and the SHA-256
 * of the token in hex, so the tests build entries with digestHex but look names up by the raw
 * token. The append tests work on a real file in a temporary directory, and one reads it back
 * through TokenSet to tie writer to reader.
 */
#include "secret/tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "secret/hex.h"
#include "support/process.h"

namespace sablenote::secret {
namespace {

using test::TempDir;

std::string digestHex(const std::string& token) {
  const Sha256 digest = sha256(token);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

const std::string kAliceToken = "alice-token";
const std::string kBobToken = "bob-token";

TEST(TokenSet, NamesTheLineWhoseDigestIsTheTokens) {
  // The comment, the empty line, the outer blanks and the CRLF ending must all be tolerated,
  // leaving two entries.
  const std::string content = "# comment\n\n  alice:" + digestHex(kAliceToken) +
                              "  \r\nbob@example.org:" + digestHex(kBobToken) + "\n";
  auto tokens = TokenSet::parse(content, "tokens");
  ASSERT_TRUE(tokens.ok()) << tokens.error().text;
  EXPECT_EQ((*tokens)->size(), 2u);
  EXPECT_EQ((*tokens)->nameOf(kAliceToken), "alice");
  EXPECT_EQ((*tokens)->nameOf(kBobToken), "bob@example.org");
  // The last value is the stored digest itself: reading the file must not be enough to present a
  // valid token.
  for (const std::string& wrong :
       {std::string(), std::string("alice"), kAliceToken + " ", digestHex(kAliceToken)}) {
    EXPECT_FALSE((*tokens)->nameOf(wrong)) << wrong;
  }
  // Upper-case digits are the same digest.
  std::string upper = digestHex(kAliceToken);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto same = TokenSet::parse("alice:" + upper, "tokens");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ((*same)->nameOf(kAliceToken), "alice");
}

TEST(TokenSet, AMalformedLineIsNamedByFileAndNumberAndNeverShown) {
  const std::string good = "alice:" + digestHex(kAliceToken) + "\n";
  const std::string digest = digestHex(kBobToken);
  // The control-byte literal is split because \x01 followed directly by b would be read as one
  // longer hex escape.
  const struct {
    std::string third;  // the third line
  } cases[] = {
      {"bob " + digest},                  // no colon
      {"bob:" + digest.substr(1)},        // 63 digits
      {"bob:" + digest + "0"},            // 65 digits
      {"bob:" + digest.substr(1) + "g"},  // not hex
      {":" + digest},                     // no name
      {"bob :" + digest},                 // a blank ends the name
      {"bo\x01"
       "b:" +
       digest},              // a control byte
      {"bob:" + kBobToken},  // the token itself, not its digest
  };
  for (const auto& c : cases) {
    auto tokens = TokenSet::parse("# tokens\n" + good + c.third + "\n", "/etc/tokens");
    ASSERT_FALSE(tokens.ok()) << c.third;
    // Comparing the whole message proves the line's content is not echoed, which matters most for
    // the case holding a raw token.
    EXPECT_EQ(tokens.error().text,
              "/etc/tokens line 3: expected name:<SHA-256 of the token in 64 hex digits>");
  }
}

TEST(TokenName, HoldsWhatALineCanHold) {
  for (const char* good : {"alice", "bob@example.org", "CN=Bob Smith", "deploy-bot/eu", "é"}) {
    EXPECT_TRUE(isValidTokenName(good)) << good;
  }
  // Such names would break an entry: a colon ends the name early, a leading # makes a comment, a
  // newline splits the line.
  for (const std::string& bad :
       {std::string(), std::string("a:b"), std::string("#a"), std::string(" a"), std::string("a "),
        std::string("a\tb"), std::string("a\nb"), std::string(257, 'a')}) {
    EXPECT_FALSE(isValidTokenName(bad)) << bad;
  }
  EXPECT_TRUE(isValidTokenName(std::string(256, 'a')));
}

TEST(AddToken, AppendsADigestOwnerOnlyAndHandsTheTokenOutOnce) {
  TempDir dir;
  const std::string file = (dir.path() / "tokens").string();
  auto first = addToken(file, "alice");
  ASSERT_TRUE(first.ok()) << first.error().text;
  auto second = addToken(file, "bob");
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_EQ(first->size(), 2 * kTokenBytes);
  EXPECT_NE(*first, *second);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string content = test::readFile(file);
  EXPECT_EQ(content.find(*first), std::string::npos);
  EXPECT_EQ(content.find(*second), std::string::npos);
  EXPECT_NE(content.find("alice:" + digestHex(*first) + "\n"), std::string::npos);
  EXPECT_NE(content.find("bob:" + digestHex(*second) + "\n"), std::string::npos);

  auto tokens = TokenSet::read(file);
  ASSERT_TRUE(tokens.ok()) << tokens.error().text;
  EXPECT_EQ((*tokens)->nameOf(*first), "alice");
  EXPECT_EQ((*tokens)->nameOf(*second), "bob");
}

TEST(AddToken, LeavesTheFileAsItWasOnABadNameOrABadFile) {
  TempDir dir;
  const std::string file = (dir.path() / "tokens").string();
  auto badName = addToken(file, "a:b");
  ASSERT_FALSE(badName.ok());
  EXPECT_FALSE(std::filesystem::exists(file));

  // The unnamed stream is destroyed at the end of this statement, so the text is flushed before
  // addToken opens the file.
  std::ofstream(file) << "alice:" << digestHex(kAliceToken) << "\nnot a line\n";
  auto badFile = addToken(file, "bob");
  ASSERT_FALSE(badFile.ok());
  EXPECT_EQ(badFile.error().text,
            file + " line 2: expected name:<SHA-256 of the token in 64 hex digits>");
  EXPECT_EQ(test::readFile(file), "alice:" + digestHex(kAliceToken) + "\nnot a line\n");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace sablenote::secret
