// "host:port" addresses, as the routing names servers (inside the store library only).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sablenote::store {

struct Address {
  std::string host;
  std::int64_t port = 0;
};

// "host:port" split at its last colon; nothing when there is no decimal port after it.
inline std::optional<Address> splitAddress(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(colon + 1);
  std::int64_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return Address{std::string(text.substr(0, colon)), port};
}

}  // namespace sablenote::store
