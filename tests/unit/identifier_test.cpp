/*
 * Checks how 16 bytes become an identifier and which texts isWellFormedIdentifier accepts. Fixed
 * bytes go through encodeIdentifier for exact results, while newIdentifier is sampled for length,
 * alphabet and uniqueness and then run against a failing random source.
 */
#include "secret/identifier.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "unit/secret_test_support.h"

namespace sablenote::secret {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

TEST(Identifier, KnownBytesGiveKnownIdentifiers) {
  Bytes allOnes;
  allOnes.fill(0xFF);
  Bytes counting;
  for (std::uint8_t i = 0; i < 16; ++i) counting[i] = i;

  EXPECT_EQ(encodeIdentifier(allOnes), "VsUKLMXsxvcEwNRvo7qEZo");
  EXPECT_EQ(encodeIdentifier(Bytes{}), "8JJJNmukX9NxW6");
  EXPECT_EQ(encodeIdentifier(counting), "L5sa2NcwdkzdHQHt8jH4");
}

// The remaining bits of both bytes are zero, so either input is encoded with 0x40 at index 6 and
// 0x80 at index 8.
TEST(Identifier, VersionBitsOverrideTheDrawnOnes) {
  Bytes drawn{};
  drawn[6] = 0xB0;  // high half becomes 4
  drawn[8] = 0x40;  // top two bits become 10
  EXPECT_EQ(encodeIdentifier(drawn), encodeIdentifier(Bytes{}));
}

TEST(Identifier, NewIdentifiersUseTheAlphabetAndMostlyTwentyTwoCharacters) {
  constexpr int kCount = 10'000;
  std::set<std::string> seen;
  int fullLength = 0;
  for (int i = 0; i < kCount; ++i) {
    Result<std::string> id = newIdentifier();
    ASSERT_TRUE(id.ok()) << id.error().text;
    // All-zero bytes still encode to 14 characters because of the fixed version bits, so a length
    // below 13 would mean that those bits were lost.
    ASSERT_GE(id->size(), 13u);
    ASSERT_LE(id->size(), 22u);
    ASSERT_EQ(id->find_first_not_of(kIdentifierAlphabet), std::string::npos) << *id;
    // Looks for the excluded look-alikes by name, so adding one of them to kIdentifierAlphabet
    // would still fail here.
    ASSERT_EQ(id->find_first_of("01IOl"), std::string::npos) << *id;
    ASSERT_TRUE(isWellFormedIdentifier(*id)) << *id;
    fullLength += id->size() == 22;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), std::size_t{kCount});
  // About 97.8 % have 22 characters and about 2.2 % have 21: 9780 of 10000 expected, with a
  // standard deviation of about 15.
  EXPECT_GT(fullLength, 9'300);
  // Demands at least one identifier shorter than 22 characters, so padding them all to full length
  // would fail.
  EXPECT_LT(fullLength, kCount);
}

TEST(Identifier, TextsNoIdentifierCanBeAreNotWellFormed) {
  Bytes allOnes;
  allOnes.fill(0xFF);
  Bytes counting;
  for (std::uint8_t i = 0; i < 16; ++i) counting[i] = i;
  // Made identifiers of every length there is: 22, 20 and 14 characters.
  for (const Bytes& bytes : {allOnes, counting, Bytes{}}) {
    EXPECT_TRUE(isWellFormedIdentifier(encodeIdentifier(bytes))) << encodeIdentifier(bytes);
  }
  // Well formed means 1 to 22 characters, all from the alphabet. It does not mean that the
  // identifier was ever made: "2" passes.
  const std::pair<std::string, bool> cases[] = {
      {"2", true},
      {std::string(22, 'z'), true},
      {"", false},
      {std::string(23, 'z'), false},
      {"session:admin", false},
      {"abc0", false},
      {"abcO", false},
      {"abcI", false},
      {"abcl", false},
      {"abc1", false},
      {"abc\r\n", false},
      {"abc-def", false},
      {std::string("ab\0c", 4), false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [text, wellFormed] : cases) {
    EXPECT_EQ(isWellFormedIdentifier(text), wellFormed) << text;
  }
}

TEST(Identifier, FailingRandomSourceGivesAnError) {
  // The outcome comes back as an exit status, so the check is made inside the lambda and the test
  // itself sees just a number.
  const int status = testing::exitStatusWithFailingRandom(
      [] { return testing::failedWithRandomError(newIdentifier()); });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace sablenote::secret
