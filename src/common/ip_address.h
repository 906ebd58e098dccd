// IP addresses and address blocks (CIDR), for telling trusted proxies from the rest.
//
// An address is held as 16 bytes: an IPv6 address as it is, an IPv4 address in its IPv4-mapped
// IPv6 form (::ffff:a.b.c.d), so one comparison serves both families and a listener on "::" that
// sees an IPv4 peer as mapped needs no special case. Pure values and functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace sablenote {

struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};  // all zero: the unspecified address "::"

  // An IPv4 address, held mapped.
  bool isV4() const;
  // "192.0.2.7" for an IPv4 address, "2001:db8::1" otherwise.
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// An address in the text forms of inet_pton(3) ("192.0.2.7", "2001:db8::1", "::ffff:192.0.2.7"),
// nothing else: no blanks, no port, no brackets, no zone. None when it is not one.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// The IPv4 address whose four bytes are given in network order.
IpAddress ipV4(std::array<std::uint8_t, 4> bytes);

// An address block: the addresses whose first `prefixBits` bits (of the 16-byte form) are those
// of `network`.
struct AddressBlock {
  IpAddress network;          // its bits past the prefix are zero
  unsigned prefixBits = 128;  // 0 to 128; an IPv4 block is held as 96 + its own prefix

  bool contains(const IpAddress& address) const;
  bool operator==(const AddressBlock&) const = default;
};

// "10.0.0.0/8", "2001:db8::/32", or an address alone (the block of that one address). The prefix
// is decimal, up to 32 for IPv4 and 128 for IPv6; bits set past it are cleared ("10.1.2.3/8" is
// 10.0.0.0/8). None when malformed.
std::optional<AddressBlock> parseAddressBlock(std::string_view text);

// A comma-separated list of blocks, blanks around each allowed; the empty text gives none. The
// failure names the first malformed entry, quoted: "\"10.0.0.0/33\" is not an address block".
Result<std::vector<AddressBlock>> parseAddressBlocks(std::string_view list);

// Whether any of `blocks` holds `address`.
bool anyContains(const std::vector<AddressBlock>& blocks, const IpAddress& address);

}  // namespace sablenote
