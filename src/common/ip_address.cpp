/*
 * Parses addresses and address blocks and tests whether a block holds an address. Both families
 * share one 16-byte form, so an IPv4 prefix is shifted by the 96 mapped bits when it is parsed and
 * matching needs no family check. parseAddressBlock clears the network's bits past the prefix, and
 * contains() relies on that.
 */
#include "common/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "common/quote.h"

namespace sablenote {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr unsigned kMappedBits = 96;

// inet_pton reads a NUL-terminated text; an address text is never longer than this.
constexpr std::size_t kMaxAddressText = INET6_ADDRSTRLEN;

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool IpAddress::isV4() const {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  if (isV4()) {
    ::inet_ntop(AF_INET, bytes.data() + kMappedPrefix.size(), out, sizeof out);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  }
  return out;
}

IpAddress ipV4(std::array<std::uint8_t, 4> bytes) {
  IpAddress address;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
  std::copy(bytes.begin(), bytes.end(), address.bytes.begin() + kMappedPrefix.size());
  return address;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  // INET6_ADDRSTRLEN counts the closing NUL, so a text of that size is refused to keep the
  // buffer's last byte zero.
  if (text.empty() || text.size() >= kMaxAddressText) return std::nullopt;
  char buffer[kMaxAddressText] = {};
  std::memcpy(buffer, text.data(), text.size());
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, buffer, v4.data()) == 1) return ipV4(v4);
  IpAddress address;
  if (::inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) return address;
  return std::nullopt;
}

bool AddressBlock::contains(const IpAddress& address) const {
  const unsigned whole = prefixBits / 8, rest = prefixBits % 8;
  if (!std::equal(network.bytes.begin(), network.bytes.begin() + whole, address.bytes.begin())) {
    return false;
  }
  // This return also guards the read below: with a 128-bit prefix, `whole` is 16, one past the
  // last byte.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address.bytes[whole] & mask) == network.bytes[whole];
}

std::optional<AddressBlock> parseAddressBlock(std::string_view text) {
  const auto slash = text.find('/');
  const auto address = parseIpAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  const unsigned familyBits = v4 ? 32 : 128;
  unsigned bits = familyBits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // At most three digits, no sign, no blank: "/08" is read as 8, "/+8" and "/ 8" are refused.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    if (bits > familyBits) return std::nullopt;
  }
  AddressBlock block{*address, v4 ? kMappedBits + bits : bits};
  // Clear the bits past the prefix, so that contains() compares whole bytes.
  for (unsigned i = 0; i < block.network.bytes.size(); ++i) {
    const unsigned first = i * 8;
    if (first >= block.prefixBits) {
      block.network.bytes[i] = 0;
    } else if (block.prefixBits - first < 8) {
      block.network.bytes[i] &= static_cast<std::uint8_t>(0xff << (8 - (block.prefixBits - first)));
    }
  }
  return block;
}

Result<std::vector<AddressBlock>> parseAddressBlocks(std::string_view list) {
  std::vector<AddressBlock> blocks;
  if (trimBlanks(list).empty()) return blocks;
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view entry = trimBlanks(list.substr(0, comma));
    auto block = parseAddressBlock(entry);
    if (!block) return Error{quote(entry) + " is not an address block"};
    blocks.push_back(*block);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return blocks;
}

bool anyContains(const std::vector<AddressBlock>& blocks, const IpAddress& address) {
  return std::any_of(blocks.begin(), blocks.end(),
                     [&](const AddressBlock& block) { return block.contains(address); });
}

}  // namespace sablenote
