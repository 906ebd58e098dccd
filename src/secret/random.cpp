#include "secret/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/system_error.h"

namespace sablenote::secret {

Status secureRandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked (large requests, signals); keep going.
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{systemErrorText("getrandom", "", errno)};
    }
    if (n == 0) return Error{"getrandom: no bytes returned"};
    filled += static_cast<std::size_t>(n);
  }
  return Ok{};
}

}  // namespace sablenote::secret
