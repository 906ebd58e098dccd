// Content digests for the pages' security policy.
//
// A Content-Security-Policy names each inline script it allows by the base64 text of the SHA-256
// digest of the script's exact bytes ('sha256-<base64>'). Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace sablenote::secret {

// The standard base64 text (with "=" padding) of the SHA-256 digest of `bytes`.
std::string sha256Base64(std::string_view bytes);

}  // namespace sablenote::secret
