#include "common/system_error.h"

#include <cstring>

namespace sablenote {

std::string errnoMessage(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns the message, which may or may not be in `buffer`.
  std::string text = ::strerror_r(errnum, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

std::string systemErrorText(std::string_view operation, std::string_view subject, int errnum) {
  std::string text(operation);
  if (!subject.empty()) text.append(" ").append(subject);
  return text.append(": ").append(errnoMessage(errnum));
}

}  // namespace sablenote
