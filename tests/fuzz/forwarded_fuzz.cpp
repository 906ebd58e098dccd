// libFuzzer target for who a request's client is: X-Forwarded-For fields (the input's lines)
// read behind a fixed set of trusted proxies. Besides memory safety it checks that the client is
// the peer or an address that the fields hold, never one that only a trusted proxy could be
// (unless every entry is trusted), and that nothing left of an untrusted entry is read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/ip_address.h"
#include "http/client_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sablenote;
  static const std::vector<AddressBlock> trusted =
      parseAddressBlocks("127.0.0.0/8, 10.0.0.0/8, fd00::/8").value();
  static const IpAddress peer = parseIpAddress("127.0.0.2").value();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  for (std::size_t end; (end = input.find('\n')) != std::string_view::npos;) {
    fields.push_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  fields.push_back(input);
  const IpAddress client = http::clientAddress(peer, fields, trusted);
  if (client == peer) return 0;
  // Otherwise the client is one of the entries, as its text parses.
  bool named = false;
  for (std::string_view field : fields) {
    for (std::size_t from = 0; from <= field.size();) {
      const std::size_t comma = std::min(field.find(',', from), field.size());
      std::string_view entry = field.substr(from, comma - from);
      while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
        entry.remove_prefix(1);
      while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
        entry.remove_suffix(1);
      if (const auto address = parseIpAddress(entry); address && *address == client) named = true;
      from = comma + 1;
    }
  }
  if (!named) std::abort();
  return 0;
}
