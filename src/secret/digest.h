// SHA-256 digests: of the pages' inline scripts for their security policy, of API tokens for the
// token file, of client names for the rate counts' keys.
//
// A Content-Security-Policy names each inline script it allows by the base64 text of the SHA-256
// digest of the script's exact bytes ('sha256-<base64>'). Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sablenote::secret {

// The standard base64 text (with "=" padding) of the SHA-256 digest of `bytes`.
std::string sha256Base64(std::string_view bytes);

inline constexpr std::size_t kSha256Bytes = 32;
using Sha256 = std::array<std::uint8_t, kSha256Bytes>;

// The SHA-256 digest of `bytes`.
Sha256 sha256(std::string_view bytes);

}  // namespace sablenote::secret
