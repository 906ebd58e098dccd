// The Redis Cluster slot of a key: CRC16-XMODEM modulo 16384, with hash tags. (The integration
// test compares it with the servers' own answer for many keys.)
#include "store/key_slot.h"

#include <gtest/gtest.h>

#include <string_view>

namespace sablenote::store {
namespace {

TEST(KeySlot, MatchesTheKnownValues) {
  struct Case {
    std::string_view key;
    std::uint16_t slot;
  };
  const Case cases[] = {
      {"", 0},
      {"123456789", 0x31C3 % kSlotCount},  // the check value of CRC16-XMODEM
      {"somekey", 11058},
      {"foo{hash_tag}", 2515},
      {"bar{hash_tag}", 2515},
  };
  for (const auto& c : cases) EXPECT_EQ(keySlot(c.key), c.slot) << c.key;
}

TEST(KeySlot, HashesOnlyTheFirstNonEmptyTag) {
  struct Case {
    std::string_view key;
    std::string_view hashed;  // what the slot is computed from
  };
  const Case cases[] = {
      {"{user1000}.following", "user1000"},
      {"foo{bar}{zap}", "bar"},      // the first tag only
      {"foo{{bar}}zap", "{bar"},     // from the first "{" to the first "}" after it
      {"foo{}{bar}", "foo{}{bar}"},  // an empty first tag: the whole key
      {"foo{bar", "foo{bar"},        // no closing brace: the whole key
      {"foo}bar{", "foo}bar{"},      // a "}" before the "{" does not close it
      {"a{b}", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(keySlot(c.key), keySlot(c.hashed)) << c.key;
}

TEST(KeySlot, StaysWithinTheSlotCountForEveryByte) {
  std::string key(1, '\0');
  for (int byte = 0; byte < 256; ++byte) {
    key[0] = static_cast<char>(byte);
    EXPECT_LT(keySlot(key), kSlotCount);
  }
}

}  // namespace
}  // namespace sablenote::store
