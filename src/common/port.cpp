#include "common/port.h"

namespace sablenote {

bool isDecimalPortOverflow(std::string_view text) {
  if (text.empty()) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Saturate past the largest port: the value only has to be known to exceed it.
    if (value <= kMaxPort) value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value > kMaxPort;
}

}  // namespace sablenote
