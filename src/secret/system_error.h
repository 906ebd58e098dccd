// Texts for failed system calls, in the form the log lines use: "open .encrypt-key: no such file
// or directory" (operation, blank, subject, colon, blank, the system's message in lower case).
// Internal to the secret subsystem.
#pragma once

#include <string>
#include <string_view>

namespace sablenote::secret {

// The system's message for `errnum`, its first letter in lower case ("no such file or directory").
std::string errnoMessage(int errnum);

// "<operation> <subject>: <message>", or "<operation>: <message>" when `subject` is empty.
std::string systemErrorText(std::string_view operation, std::string_view subject, int errnum);

}  // namespace sablenote::secret
