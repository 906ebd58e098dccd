// The service's log lines, on standard error.
//
// Every line starts with the local date and time ("2021/03/07 09:05:00") and a blank, then its
// operands as plain text joined by single blanks, then a newline. A line is always one line: its
// control bytes and invalid UTF-8 are written as \xNN (common/escape.h), so an operand taken from
// a request can neither break the line nor forge another. Safe to call from many threads
// at once: each line is written whole. Never pass a key, a password or a message text.
#pragma once

#include <concepts>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace sablenote::log {

// Writes one line holding `text`, escaped as above. A single trailing newline in `text` is the
// line's own end (no second one is added), so lines built from a format that ends in "\n" come
// out right.
void line(std::string_view text);

// How one operand reads in a line: its plain text; an absent error reads "<nil>".
inline std::string_view operandText(std::string_view s) { return s; }
inline std::string_view operandText(const std::string& s) { return s; }
inline std::string_view operandText(const char* s) { return s; }
inline const std::string& operandText(const Error& e) { return e.text; }
inline std::string operandText(const std::optional<Error>& e) { return e ? e->text : "<nil>"; }
template <std::integral I>
std::string operandText(I i) {
  return std::to_string(i);
}

// Joins operands with single blanks, the way a log line shows them.
template <class... Operands>
std::string join(const Operands&... operands) {
  std::string text;
  bool first = true;
  ((text.append(first ? "" : " "), text.append(operandText(operands)), first = false), ...);
  return text;
}

// Writes one line from operands joined by single blanks: print(uid, "created").
template <class... Operands>
void print(const Operands&... operands) {
  line(join(operands...));
}

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void fatalLine(std::string_view text);

template <class... Operands>
[[noreturn]] void fatal(const Operands&... operands) {
  fatalLine(join(operands...));
}

// The completion handler of a spawned coroutine that must never end by an exception (an accept
// loop, a periodic sweep): if one escapes it, the line "<what>: <exception text>" is written as
// fatal and the process ends with status 1, so that a supervisor restarts it rather than leaving
// a process up that no longer does its job.
struct ExitOnException {
  std::string what;
  void operator()(std::exception_ptr failure) const;
};

}  // namespace sablenote::log
