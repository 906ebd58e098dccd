// The operating system's cryptographically secure random source (getrandom(2)).
//
// Safe to call from any number of threads at once. A failure is an error value; the caller must
// then not use any of `out`, which may be partly filled.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"

namespace sablenote::secret {

// Fills all of `out` with random bytes, or fails with a text such as "getrandom: function not
// implemented".
Status secureRandom(std::span<std::uint8_t> out);

}  // namespace sablenote::secret
