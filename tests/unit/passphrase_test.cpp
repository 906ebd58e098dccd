/*
 * Checks the passphrase layer of a message: the marker that records salt and cost, the key derived
 * from passphrase and marker data, and the inner seal made with that key. The last test wraps the
 * inner seal in the server's own seal and opens the two in reverse order. Keys come from a helper
 * that uses a reduced cost, so the many derivations stay quick.
 */
#include "secret/passphrase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secret/cipher.h"
#include "secret/key_set.h"
#include "unit/secret_test_support.h"

namespace sablenote::secret {
namespace {

using testing::logLinesOf;

// The least cost that Argon2id allows: the tests check the layers, not the cost.
constexpr PassphraseCost kCheap{.passes = 1, .memoryBytes = 8 * 1024};

// Takes the salt from `newProtection` and replaces just the cost. The checks are EXPECT, since
// ASSERT needs a function that returns void; after a failure a default value keeps the test
// running.
Protection cheapProtection() {
  auto protection = newProtection();
  EXPECT_TRUE(protection.ok());
  Protection p = protection ? *protection : Protection{};
  p.cost = kCheap;
  return p;
}

// The passphrase is taken by value because `deriveKey` empties the string it is given; the
// caller's own copy stays usable for a second derivation.
DerivedKey derived(std::string passphrase, const Protection& protection) {
  auto key = deriveKey(passphrase, protection);
  EXPECT_TRUE(key.ok()) << key.error().text;
  EXPECT_TRUE(passphrase.empty());  // wiped
  return key ? std::move(*key) : DerivedKey{};
}

TEST(Passphrase, MarkerRoundTripsAndRefusesWhatItNeverWrites) {
  Protection protection = cheapProtection();
  // The marker states memory in KiB, so the 8 * 1024 bytes of `kCheap` are written as m=8.
  const std::string marker = formatMarker(protection);
  EXPECT_TRUE(marker.starts_with("argon2id$m=8,t=1$")) << marker;
  auto parsed = parseMarker(marker);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->salt, protection.salt);
  EXPECT_EQ(parsed->cost.passes, 1u);
  EXPECT_EQ(parsed->cost.memoryBytes, 8u * 1024);
  EXPECT_EQ(formatMarker(Protection{}), "argon2id$m=65536,t=3$" + std::string(32, '0'));

  const std::string salt(32, 'a');
  // Each entry departs from a valid marker in one respect: algorithm name, salt length, salt
  // digits, a cost out of range, or the order of the fields.
  for (const std::string& bad : std::vector<std::string>{
           "", "argon2i$m=8,t=1$" + salt, "argon2id$m=8,t=1$" + salt.substr(1),
           "argon2id$m=8,t=1$" + std::string(32, 'z'), "argon2id$m=0,t=1$" + salt,
           "argon2id$m=8,t=0$" + salt, "argon2id$m=8,t=11$" + salt,
           "argon2id$m=262145,t=1$" + salt,  // above the highest cost a marker may ask for
           "argon2id$m=8$t=1," + salt, "argon2id$m=-8,t=1$" + salt}) {
    EXPECT_FALSE(parseMarker(bad)) << bad;
  }
}

TEST(Passphrase, InnerSealOpensOnlyWithTheSamePassphraseAndSalt) {
  const Protection protection = cheapProtection();
  const DerivedKey key = derived("correct horse", protection);
  auto sealed = sealInner("Salut &lt;b&gt;", key);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), sealedSize(std::string("Salut &lt;b&gt;").size()));

  auto again = openInner(*sealed, derived("correct horse", protection));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "Salut &lt;b&gt;");

  // A second call is expected to bring a different salt, which is what makes the "another salt"
  // case below differ from the first key.
  Protection otherSalt = cheapProtection();
  struct Case {
    const char* what;
    std::string passphrase;
    Protection protection;
  };
  const Case wrong[] = {
      {"another passphrase", "correct horse!", protection},
      {"an empty passphrase", "", protection},
      {"another salt", "correct horse", otherSalt},
  };
  for (const Case& c : wrong) {
    const DerivedKey other = derived(c.passphrase, c.protection);
    // Declared outside the lambda so that the result outlives the log capture.
    std::optional<std::string> opened;
    // A wrong answer is an answer, not a fault: nothing is logged.
    const auto lines = logLinesOf([&] { opened = openInner(*sealed, other); });
    EXPECT_FALSE(opened) << c.what;
    EXPECT_TRUE(lines.empty()) << c.what;
  }
  EXPECT_FALSE(openInner("not hex at all", key));
}

TEST(Passphrase, TheServerKeyAloneOpensOnlyTheOuterLayer) {
  const std::string text = "the launch code is 0000";
  const DerivedKey key = derived("second channel", cheapProtection());
  auto inner = sealInner(text, key);
  ASSERT_TRUE(inner.ok());
  const auto server = KeySet::single(std::string(64, '7'));
  std::array<std::uint8_t, kNonceSize> nonce{};
  nonce[0] = 1;
  auto outer = server->seal(*inner, nonce);
  ASSERT_TRUE(outer.ok());
  const OpenedMessage opened = server->open(*outer);
  ASSERT_EQ(opened.key, OpenedWith::kCurrent);
  EXPECT_EQ(opened.text, *inner);
  // With the server key alone the reader gets the inner seal, in which the plain text does not
  // appear.
  EXPECT_EQ(opened.text.find(text), std::string::npos);
  EXPECT_EQ(openInner(opened.text, key), text);
}

}  // namespace
}  // namespace sablenote::secret
