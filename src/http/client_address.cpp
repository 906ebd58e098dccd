#include "http/client_address.h"

namespace sablenote::http {
namespace {

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

IpAddress clientAddress(const IpAddress& peer, const std::vector<std::string_view>& forwardedFor,
                        const std::vector<AddressBlock>& trusted) {
  if (!anyContains(trusted, peer)) return peer;
  IpAddress last = peer;  // the left-most address read so far, each one trusted
  // Right to left over the fields, then over the entries of each. A field with nothing in it
  // adds no entry; an empty entry inside a field ("a, , b") is malformed.
  for (auto field = forwardedFor.rbegin(); field != forwardedFor.rend(); ++field) {
    std::string_view rest = trimBlanks(*field);
    while (!rest.empty()) {
      const auto comma = rest.rfind(',');
      const std::string_view entry =
          trimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      const auto address = parseIpAddress(entry);
      if (!address) return last;
      if (!anyContains(trusted, *address)) return *address;
      last = *address;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
      if (rest.empty()) return last;  // ",b": an empty entry first
    }
  }
  return last;
}

}  // namespace sablenote::http
