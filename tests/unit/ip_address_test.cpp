/*
 * Checks the parsing of addresses and address blocks, and which addresses a block contains. IPv4
 * is treated as IPv4-mapped IPv6, so prefix lengths count over 128 bits and an IPv4 prefix has 96
 * added. A single block goes through parseAddressBlock, a comma-separated list through
 * parseAddressBlocks, and address() supplies parsed literals to compare with.
 */
#include "common/ip_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sablenote {
namespace {

// Records a failure but returns a default address, since the ASSERT macros cannot be used in a
// function that returns a value.
IpAddress address(const std::string& text) {
  auto parsed = parseIpAddress(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

TEST(IpAddress, ParsesBothFamiliesAndKeepsIPv4Mapped) {
  EXPECT_EQ(address("192.0.2.7").text(), "192.0.2.7");
  EXPECT_TRUE(address("192.0.2.7").isV4());
  // A "::" listener sees an IPv4 peer as mapped: it is the same address.
  EXPECT_EQ(address("::ffff:192.0.2.7"), address("192.0.2.7"));
  EXPECT_EQ(address("2001:DB8::1").text(), "2001:db8::1");
  EXPECT_FALSE(address("2001:db8::1").isV4());
  // Blanks, ports, brackets, zones and prefixes are all refused, so a caller has to cut them off
  // first.
  for (const char* bad : {"", " 192.0.2.7", "192.0.2", "192.0.2.256", "192.0.2.7:80",
                          "[2001:db8::1]", "2001:db8::1%eth0", "fe80::1/64", "host", "1.2.3.4 "}) {
    EXPECT_FALSE(parseIpAddress(bad)) << bad;
  }
}

// Without a slash the block is one address, 128 bits. The limit is 32 for IPv4 and 128 for IPv6,
// and the length must be plain digits: "0008" is refused although its value would be in range.
TEST(AddressBlock, ParsesPrefixesAndRefusesWhatIsMalformed) {
  const struct {
    const char* text;
    std::optional<unsigned> prefixBits;  // none: refused
  } cases[] = {
      {"10.0.0.0/8", 96 + 8},
      {"10.1.2.3/8", 96 + 8},
      {"192.0.2.7", 128},
      {"0.0.0.0/0", 96},
      {"192.0.2.7/32", 128},
      {"2001:db8::/32", 32},
      {"::/0", 0},
      {"::1", 128},
      {"::1/128", 128},
      {"10.0.0.0/33", std::nullopt},
      {"::/129", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"10.0.0.0/+8", std::nullopt},
      {"10.0.0.0/ 8", std::nullopt},
      {"/8", std::nullopt},
      {"10.0.0.0/8/8", std::nullopt},
      {"10.0.0.0/0008", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto block = parseAddressBlock(c.text);
    // Stops unless both sides agree on having a value, so the dereference of c.prefixBits below is
    // valid whenever block is set.
    ASSERT_EQ(block.has_value(), c.prefixBits.has_value()) << c.text;
    if (block) {
      EXPECT_EQ(block->prefixBits, *c.prefixBits) << c.text;
    }
  }
}

// The /25 and /33 rows cut inside a byte. In the last byte 127 still has the top bit clear and is
// held, while 128 sets it and is not; likewise 7fff and 8000 in the third group under /33.
TEST(AddressBlock, HoldsExactlyTheAddressesUnderItsPrefix) {
  const struct {
    const char* block;
    const char* address;
    bool held;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the block are cleared
      {"192.0.2.0/25", "192.0.2.127", true},
      {"192.0.2.0/25", "192.0.2.128", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 block holds no IPv6 address
      {"::/0", "203.0.113.9", true},        // but every address is under ::/0
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"127.0.0.0/8", "::ffff:127.0.0.2", true},
  };
  for (const auto& c : cases) {
    const auto block = parseAddressBlock(c.block);
    ASSERT_TRUE(block) << c.block;
    EXPECT_EQ(block->contains(address(c.address)), c.held) << c.block << " " << c.address;
  }
}

TEST(AddressBlocks, ListsAreCommaSeparatedAndTheFirstBadEntryIsNamed) {
  // Blanks around an entry are trimmed by the list parser; parseIpAddress alone would refuse them.
  auto blocks = parseAddressBlocks(" 10.0.0.0/8 , ::1,192.0.2.7 ");
  ASSERT_TRUE(blocks.ok()) << blocks.error().text;
  ASSERT_EQ(blocks->size(), 3u);
  EXPECT_TRUE(anyContains(*blocks, address("::1")));
  EXPECT_FALSE(anyContains(*blocks, address("::2")));

  // A blank list is valid and matches no address, unlike the empty entry after a trailing comma,
  // which is an error below.
  auto none = parseAddressBlocks("  ");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(anyContains(*none, address("10.0.0.1")));

  // A semicolon does not separate entries, so the whole text is named as one. Control bytes in the
  // quoted entry are escaped, which keeps the message on one line: the newline in the last row
  // appears as \x0a.
  for (const auto& [list, named] : {std::pair{"10.0.0.0/8,10.0.0.0/33,x", "\"10.0.0.0/33\""},
                                    {"10.0.0.0/8,", "\"\""},
                                    {"10.0.0.0/8;::1", "\"10.0.0.0/8;::1\""},
                                    {"a\nb", "\"a\\x0ab\""}}) {
    auto bad = parseAddressBlocks(list);
    ASSERT_FALSE(bad.ok()) << list;
    EXPECT_EQ(bad.error().text, std::string(named) + " is not an address block");
  }
}

}  // namespace
}  // namespace sablenote
