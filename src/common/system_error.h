// Texts for failed system calls, in the form the log lines and error values use:
// "open .encrypt-key: no such file or directory" (operation, blank, subject, colon, blank, the
// system's message with its first letter in lower case). Thread-safe: strerror_r only.
#pragma once

#include <string>
#include <string_view>

namespace sablenote {

// The system's message for `errnum`, its first letter in lower case ("no such file or directory",
// "remote I/O error"). An unknown number gives "unknown error <n>".
std::string errnoMessage(int errnum);

// "<operation> <subject>: <message>", or "<operation>: <message>" when `subject` is empty.
std::string systemErrorText(std::string_view operation, std::string_view subject, int errnum);

}  // namespace sablenote
