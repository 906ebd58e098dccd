#include "http/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace sablenote::http {
namespace {

IpAddress address(const std::string& text) { return parseIpAddress(text).value_or(IpAddress{}); }

TEST(ClientAddress, BelievesForwardedForOnlyAsFarAsTrustedProxiesWroteIt) {
  // Trusted: the proxy next to the service, and an inner tier of proxies.
  const auto trusted = parseAddressBlocks("127.0.0.2, 10.0.0.0/8, fd00::/8");
  ASSERT_TRUE(trusted.ok());
  const struct {
    const char* peer;
    std::vector<std::string_view> forwardedFor;
    const char* client;
  } cases[] = {
      // An untrusted peer is the client, whatever it writes.
      {"198.51.100.1", {"203.0.113.9"}, "198.51.100.1"},
      {"::ffff:198.51.100.1", {"203.0.113.9"}, "198.51.100.1"},
      // A trusted peer: the right-most untrusted entry; what is left of it is never read.
      {"127.0.0.2", {"203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.2", {"192.0.2.66, 203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.2", {"192.0.2.66, 203.0.113.9, 10.1.1.1"}, "203.0.113.9"},
      {"127.0.0.2", {"192.0.2.66", "203.0.113.9, 10.1.1.1"}, "203.0.113.9"},
      {"127.0.0.2", {"203.0.113.9", "10.1.1.1"}, "203.0.113.9"},
      {"127.0.0.2", {"2001:db8::7 , fd00::1"}, "2001:db8::7"},
      {"::ffff:127.0.0.2", {"203.0.113.9"}, "203.0.113.9"},
      // Every entry trusted: the left-most one; no entry at all: the peer.
      {"127.0.0.2", {"10.0.0.5, 10.1.1.1"}, "10.0.0.5"},
      {"127.0.0.2", {}, "127.0.0.2"},
      {"127.0.0.2", {""}, "127.0.0.2"},
      {"127.0.0.2", {"  ", "203.0.113.9"}, "203.0.113.9"},
      // Nothing beyond a malformed entry is believed: the entry right of it stands.
      {"127.0.0.2", {"203.0.113.9, unknown"}, "127.0.0.2"},
      {"127.0.0.2", {"203.0.113.9, garbage, 10.1.1.1"}, "10.1.1.1"},
      {"127.0.0.2", {"203.0.113.9, , 10.1.1.1"}, "10.1.1.1"},
      {"127.0.0.2", {",10.1.1.1"}, "10.1.1.1"},
      {"127.0.0.2", {"203.0.113.9:4711"}, "127.0.0.2"},
      {"127.0.0.2", {"[2001:db8::7]"}, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    std::string fields;
    for (auto f : c.forwardedFor) fields.append("[").append(f).append("]");
    EXPECT_EQ(clientAddress(address(c.peer), c.forwardedFor, *trusted).text(), c.client)
        << c.peer << " " << fields;
  }
}

TEST(ClientAddress, NoTrustedProxiesMeansThePeer) {
  EXPECT_EQ(clientAddress(address("127.0.0.1"), {"203.0.113.9"}, {}).text(), "127.0.0.1");
}

}  // namespace
}  // namespace sablenote::http
