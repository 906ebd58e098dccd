/*
 * Checks that texts sealed with AES-GCM open again under the right key, and that altered input,
 * wrong keys and a failing random source give nothing. A sealed text is hex: a 12-byte nonce, the
 * ciphertext as long as the text, then a 16-byte tag. The tests seal through one helper, pass the
 * result whole or altered to decrypt, and catch what is logged meanwhile with logLinesOf. The two
 * directions fail differently: encrypt returns an error, decrypt an empty text, so only the log
 * tells a failed opening from a sealed empty text.
 */
#include "secret/cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "unit/secret_test_support.h"

namespace sablenote::secret {
namespace {

using testing::exitStatusWithFailingRandom;
using testing::logLinesOf;

// 64 hex digits give 32 bytes, an AES-256 key; its first 32 or 48 digits serve below as the
// smaller AES keys.
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kOtherKey = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";
const std::vector<std::string> kAuthenticationFailed = {"cipher: message authentication failed"};

// The lambda takes unsigned char because toupper is undefined for the negative values that a plain
// char can hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// A failed encryption is recorded without ending the test, since ASSERT macros cannot be used in a
// function that returns a value; the caller then goes on with an empty string.
std::string seal(std::string_view text, std::string_view key = kKey) {
  Result<std::string> sealed = encrypt(text, key);
  EXPECT_TRUE(sealed.ok()) << sealed.error().text;
  return sealed ? *sealed : std::string();
}

TEST(Cipher, SealedTextOpensUnderSameKey) {
  // The explicit length 10 keeps the zero byte and what follows it; built from the bare literal,
  // the string would end after "nul".
  const std::string texts[] = {
      "", "a", "Salut &lt;b&gt; élève", std::string("nul\0inside", 10), std::string(100'000, 'x'),
  };
  for (const std::string& text : texts) {
    std::string sealed;
    std::string opened;
    const auto lines = logLinesOf([&] {
      sealed = seal(text);
      opened = decrypt(sealed, kKey);
    });
    // Nonce and tag add 12 + 16 = 28 bytes, so 56 digits, and each text byte adds two: "a" gives
    // 58 digits, the empty text 56.
    EXPECT_EQ(sealed.size(), 2 * text.size() + 56) << "text size " << text.size();
    EXPECT_EQ(sealed.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(opened, text) << "text size " << text.size();
    EXPECT_TRUE(lines.empty());
  }
}

TEST(Cipher, SealingTwiceUsesDifferentNonces) {
  const std::string first = seal("same text");
  const std::string second = seal("same text");
  EXPECT_NE(first.substr(0, 2 * kNonceSize), second.substr(0, 2 * kNonceSize));
  EXPECT_EQ(decrypt(first, kKey), "same text");
  EXPECT_EQ(decrypt(second, kKey), "same text");
}

// The stored format must stay readable: a value sealed by an independent AES-GCM implementation
// (nonce a0..ab, key 00..1f) opens.
TEST(Cipher, OpensStoredFormatFromAnotherImplementation) {
  EXPECT_EQ(decrypt("a0a1a2a3a4a5a6a7a8a9aaabb579105831eb24d3165ee5f5600efbfeb30535d33ac127d5724c72"
                    "2690aa870b72d6583679de45",
                    kKey),
            "Salut &lt;b&gt; élève");
  // The same text and nonce under the 16-byte key. The text has 23 bytes in UTF-8, so the joined
  // literal holds 2 * (12 + 23 + 16) = 102 digits.
  EXPECT_EQ(decrypt("a0a1a2a3a4a5a6a7a8a9aaabf9e754ce0aa91566fe43d72621668b4090474fcb2b615815b5a53f"
                    "21f9118432e3a60f3856e48d",
                    kKey.substr(0, 32)),
            "Salut &lt;b&gt; élève");
}

TEST(Cipher, KeyTextSpellingsAreInterchangeable) {
  // Decoding ignores letter case and stops at the first pair that is not hex, so a newline or "zz"
  // at the end leaves the same 32 bytes.
  const std::string spellings[] = {kKey, kKey + "\n", upper(kKey), kKey + "zz"};
  for (const std::string& sealingKey : spellings) {
    const std::string sealed = seal("message", sealingKey);
    for (const std::string& openingKey : spellings) {
      EXPECT_EQ(decrypt(sealed, openingKey), "message");
    }
  }
}

TEST(Cipher, SealedTextInUpperCaseOrWithTrailingJunkOpens) {
  const std::string sealed = seal("message");
  EXPECT_EQ(decrypt(upper(sealed), kKey), "message");
  EXPECT_EQ(decrypt(sealed + "\n", kKey), "message");
  EXPECT_EQ(decrypt(sealed + "zz", kKey), "message");
}

TEST(Cipher, SmallerAesKeysSealAndOpen) {
  for (const std::string& key : {kKey.substr(0, 32), kKey.substr(0, 48)}) {
    const std::string sealed = seal("message", key);
    EXPECT_EQ(decrypt(sealed, key), "message") << key.size() << " digits";
    // The full key begins with the same digits as the shorter one, yet it is another key and must
    // not open the text.
    EXPECT_EQ(logLinesOf([&] { EXPECT_EQ(decrypt(sealed, kKey), ""); }), kAuthenticationFailed);
  }
}

TEST(Cipher, FailedOpeningGivesEmptyTextAndOneLogLine) {
  const std::string sealed = seal("a secret");  // 8 bytes: 12 + 8 + 16 = 36 bytes
  struct Case {
    const char* what;
    std::string sealed;
    std::string key;
  };
  // The sealed text has 72 digits. "zz" at digit 40 ends decoding after 20 bytes, fewer than the
  // 28 that nonce and tag need. The 56-digit case is long enough, but its last 16 bytes are the
  // ciphertext and half of the tag, so authentication fails.
  const Case cases[] = {
      {"another key", sealed, kOtherKey},
      {"last character cut", sealed.substr(0, sealed.size() - 1), kKey},
      {"last byte cut", sealed.substr(0, sealed.size() - 2), kKey},
      {"tag cut off", sealed.substr(0, sealed.size() - 32), kKey},
      {"non-hex inside", sealed.substr(0, 40) + "zz" + sealed.substr(42), kKey},
      {"empty", "", kKey},
      {"11 bytes", sealed.substr(0, 22), kKey},
      {"12 bytes: nonce only", sealed.substr(0, 24), kKey},
      {"27 bytes", sealed.substr(0, 54), kKey},
      {"28 bytes: empty text, foreign tag", sealed.substr(0, 56), kKey},
      {"not hex at all", "hello, world", kKey},
  };
  for (const Case& c : cases) {
    // The starting value differs from the expected empty text, so the check proves that decrypt's
    // result was assigned.
    std::string opened = "unset";
    const auto lines = logLinesOf([&] { opened = decrypt(c.sealed, c.key); });
    EXPECT_EQ(opened, "") << c.what;
    EXPECT_EQ(lines, kAuthenticationFailed) << c.what;
  }
}

TEST(Cipher, ChangingAnyDigitFailsOpening) {
  const std::string sealed = seal("hi");
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    // The replacement always has another value than the digit it replaces. "hi" seals to 60
    // digits, so the loop passes through the nonce (0 to 23), the ciphertext (24 to 27) and the
    // tag (28 to 59).
    changed[i] = changed[i] == '0' ? '1' : '0';
    std::string opened = "unset";
    const auto lines = logLinesOf([&] { opened = decrypt(changed, kKey); });
    EXPECT_EQ(opened, "") << "digit " << i;
    EXPECT_EQ(lines, kAuthenticationFailed) << "digit " << i;
  }
}

TEST(Cipher, KeyOfInvalidSizeFailsBothWaysAndLogsTheSizeNotTheKey) {
  const std::string sealed = seal("message");
  struct Case {
    std::string key;
    std::size_t bytes;
  };
  // Sizes count decoded bytes, not characters: 62 digits give 31 bytes, 66 give 33, and "zz" after
  // 40 digits stops decoding at 20.
  const Case cases[] = {
      {"", 0},
      {"0102030405", 5},
      {kKey.substr(0, 62), 31},
      {kKey + "20", 33},
      {kKey.substr(0, 40) + "zz" + kKey.substr(42), 20},
  };
  for (const Case& c : cases) {
    const std::string expected = "cipher: invalid key size " + std::to_string(c.bytes);
    Result<std::string> refused = Error{"unset"};
    auto lines = logLinesOf([&] { refused = encrypt("message", c.key); });
    ASSERT_FALSE(refused.ok()) << expected;
    EXPECT_EQ(refused.error().text, expected);
    EXPECT_EQ(lines, std::vector<std::string>{expected});

    std::string opened = "unset";
    // A key of invalid size is reported as such here too, not as a failed authentication, although
    // decrypt returns the same empty text for both.
    lines = logLinesOf([&] { opened = decrypt(sealed, c.key); });
    EXPECT_EQ(opened, "");
    EXPECT_EQ(lines, std::vector<std::string>{expected});
  }
}

TEST(Cipher, FailingRandomSourceSealsNothing) {
  seal("message");  // let OpenSSL set itself up before the filter is on
  // Starts at a value other than the expected 0, so that 0 must come from the run with the failing
  // random source.
  int status = -1;
  const auto lines = logLinesOf([&] {
    status = exitStatusWithFailingRandom(
        [] { return testing::failedWithRandomError(encrypt("message", kKey)); });
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lines, std::vector<std::string>{"getrandom: input/output error"});
}

}  // namespace
}  // namespace sablenote::secret
