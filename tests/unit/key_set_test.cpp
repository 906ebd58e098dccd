// The previous-keys file's parser and the key set: sealing with the current key, opening with
// the current key and then each previous key in order.
#include "secret/key_set.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "secret/key_file.h"
#include "secret/random.h"
#include "unit/secret_test_support.h"

namespace sablenote::secret {
namespace {

using testing::logLinesOf;

// These letters are hex digits, so kA and kB decode to 32 bytes, k128 to 16 and k192 to 24.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string k128(32, 'c');
const std::string k192(48, 'd');
const std::string kAuthenticationFailed = "cipher: message authentication failed";

// Draws a new nonce for each call, because a nonce must not be used twice under one key. A failed
// seal is recorded and gives an empty string.
std::string sealWith(const KeySet& keys, const std::string& text) {
  std::array<std::uint8_t, kNonceSize> nonce;
  EXPECT_TRUE(secureRandom(nonce).ok());
  Result<std::string> sealed = keys.seal(text, nonce);
  EXPECT_TRUE(sealed.ok());
  return sealed ? *sealed : "";
}

// Meant for valid key texts: the result is dereferenced even after the expectation has failed.
// Tests of refused texts call fromKeyTexts directly.
KeySnapshot keySet(const std::string& current, const std::vector<std::string>& previous) {
  auto keys = KeySet::fromKeyTexts(current, previous);
  EXPECT_TRUE(keys.ok()) << keys.error().text;
  return *keys;
}

// Reported line numbers count comments and blank lines too. A lone last digit is left out of the
// decoding, so kA with one more digit still counts as 32 bytes and is kept as written, while two
// more digits make 33 bytes and are refused.
TEST(PreviousKeyFile, ParsesKeysInFileOrderAndNamesTheLineOfAFault) {
  const std::string nineKeys = [] {
    std::string text = "# nine\n";
    for (int i = 0; i < 9; ++i) text += std::string(64, "0123456789"[i]) + "\n";
    return text;
  }();
  const struct {
    const char* what;
    std::string content;
    std::vector<std::string> keys;  // when it parses
    std::string error;              // when it does not
  } cases[] = {
      {"empty file", "", {}, ""},
      {"comments and blank lines only", "# old keys\n\n   \n\t# indented\n", {}, ""},
      {"keys in order, without a final line end", kA + "\n" + kB, {kA, kB}, ""},
      {"blanks around a key, CRLF line ends", "  " + kA + " \r\n" + k128 + "\r\n", {kA, k128}, ""},
      {"128-, 192- and 256-bit keys, upper case",
       k128 + "\n" + k192 + "\nABCDEF" + kA.substr(6),
       {k128, k192, "ABCDEF" + kA.substr(6)},
       ""},
      {"eight keys",
       nineKeys.substr(0, nineKeys.rfind(std::string(64, '8'))),
       {std::string(64, '0'), std::string(64, '1'), std::string(64, '2'), std::string(64, '3'),
        std::string(64, '4'), std::string(64, '5'), std::string(64, '6'), std::string(64, '7')},
       ""},
      {"a short key",
       "# k\n" + kA + "\n0123456789\n",
       {},
       "invalid key in .encrypt-key.previous line 3: decodes to 5 bytes, expected 16, 24 or 32"},
      {"not hex",
       kA + "\nnot a key\n",
       {},
       "invalid key in .encrypt-key.previous line 2: decodes to 0 bytes, expected 16, 24 or 32"},
      {"a 256-bit key with one digit too many", kA + "a\n" + kB, {kA + "a", kB}, ""},
      {"a key of 33 bytes",
       kA + "aa\n",
       {},
       "invalid key in .encrypt-key.previous line 1: decodes to 33 bytes, expected 16, 24 or 32"},
      {"nine keys",
       nineKeys,
       {},
       "too many keys in .encrypt-key.previous: line 10 holds key 9, at most 8"},
  };
  for (const auto& c : cases) {
    Result<std::vector<std::string>> keys = parsePreviousKeys(c.content);
    // An empty error text marks a row that must parse, and its keys are then compared in file
    // order.
    if (c.error.empty()) {
      ASSERT_TRUE(keys.ok()) << c.what << ": " << keys.error().text;
      EXPECT_EQ(*keys, c.keys) << c.what;
    } else {
      ASSERT_FALSE(keys.ok()) << c.what;
      EXPECT_EQ(keys.error().text, c.error) << c.what;
    }
  }
}

TEST(KeySet, SealsWithTheCurrentKeyOnly) {
  const KeySnapshot keys = keySet(kA, {kB});
  const std::string sealed = sealWith(*keys, "message");
  // decrypt takes a single key, so it shows which one did the sealing: kA opens the value, and kB
  // gives an empty text and one log line.
  EXPECT_EQ(decrypt(sealed, kA), "message");
  EXPECT_EQ(logLinesOf([&] { EXPECT_EQ(decrypt(sealed, kB), ""); }),
            std::vector<std::string>{kAuthenticationFailed});
}

TEST(KeySet, OpensWithTheCurrentKeyThenEachPreviousKeyInOrder) {
  const std::vector<std::string> previous = {kB,
                                             k128,
                                             k192,
                                             std::string(64, '1'),
                                             std::string(64, '2'),
                                             std::string(64, '3'),
                                             std::string(64, '4'),
                                             std::string(64, '5')};
  const KeySnapshot keys = keySet(kA, previous);
  // Eight is also the most that parsePreviousKeys accepts.
  ASSERT_EQ(keys->previousCount(), 8u);
  // Index 0 is sealed under the current key and index i under previous[i - 1], by sets that hold
  // just that one key. The checks in the loop rely on this offset.
  std::vector<std::string> sealedBy = {sealWith(*KeySet::single(kA), "under the current key")};
  for (const std::string& key : previous) {
    // The text carries the first four digits of its key, such as "under bbbb" for kB, so a mix-up
    // between keys would show.
    sealedBy.push_back(sealWith(*KeySet::single(key), "under " + key.substr(0, 4)));
  }
  for (std::size_t i = 0; i < sealedBy.size(); ++i) {
    OpenedMessage opened;
    // Keys that fail before the right one must do so silently. At i = 8 the current key and seven
    // previous keys do not fit, and still no line may be logged.
    EXPECT_TRUE(logLinesOf([&] { opened = keys->open(sealedBy[i]); }).empty()) << i;
    EXPECT_EQ(opened.key, i == 0 ? OpenedWith::kCurrent : OpenedWith::kPrevious) << i;
    EXPECT_EQ(opened.text,
              i == 0 ? "under the current key" : "under " + previous[i - 1].substr(0, 4));
  }
}

TEST(KeySet, AValueThatNoKeyOpensLogsOneLine) {
  const KeySnapshot keys = keySet(kA, {kB, k128});
  std::string changed = sealWith(*keys, "message");
  // Picks a character that differs from the old one in either case, so the value is certain to
  // change while its length stays the same.
  changed.back() = changed.back() == '0' ? '1' : '0';
  const std::string foreign = sealWith(*KeySet::single(std::string(64, '9')), "message");
  // Three keys are tried but one line is logged per value, not one per key. A value that is too
  // short or empty gives the same line and the same kNone as a failed authentication, so callers
  // cannot tell these apart.
  for (const std::string& sealed : {changed, foreign, std::string("00ff"), std::string()}) {
    OpenedMessage opened;
    EXPECT_EQ(logLinesOf([&] { opened = keys->open(sealed); }),
              std::vector<std::string>{kAuthenticationFailed});
    EXPECT_EQ(opened.key, OpenedWith::kNone);
    EXPECT_EQ(opened.text, "");
  }
}

// "abcd" is four digits, so 2 bytes. Previous keys are counted from 1, which makes "12" key 2. The
// messages give position and length but not the text, which keeps key material out of logs.
TEST(KeySet, RefusesKeyTextsOfAnInvalidSizeWithoutNamingThem) {
  auto current = KeySet::fromKeyTexts("abcd", {});
  ASSERT_FALSE(current.ok());
  EXPECT_EQ(current.error().text, "current key decodes to 2 bytes, expected 16, 24 or 32");
  auto previous = KeySet::fromKeyTexts(kA, {kB, "12"});
  ASSERT_FALSE(previous.ok());
  EXPECT_EQ(previous.error().text, "previous key 2 decodes to 1 bytes, expected 16, 24 or 32");
}

// A holder of an old snapshot goes on sealing with kA after the swap. Its values stay readable
// because the new set lists kA as a previous key, so a replacement must carry the old current key
// over.
TEST(KeyRing, AReplacementLeavesTheSnapshotsTakenBeforeIt) {
  KeyRing ring(keySet(kA, {}));
  const KeySnapshot before = ring.load();
  ring.replace(keySet(kB, {kA}));
  EXPECT_EQ(before->previousCount(), 0u);
  EXPECT_EQ(ring.load()->previousCount(), 1u);
  EXPECT_EQ(ring.load()->open(sealWith(*before, "old")).key, OpenedWith::kPrevious);
}

}  // namespace
}  // namespace sablenote::secret
