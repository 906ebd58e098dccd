// Result<T>: a value or the text of the failure that prevented it.
//
// Domain code returns failures as values and never throws across a subsystem boundary. The error
// text is what a log line or an answer carries, so it must never hold a key or a message text.
// Absence ("no such message") is not an error: it is part of T (a flag or an optional).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace sablenote {

struct Error {
  // Whom the failure is down to, where the answer depends on it: a dependency that is down, slow
  // or refusing (the store) is `unavailable`; a limit that the caller is over (a rate) is
  // `refused`; anything else is `internal`.
  enum class Kind { kInternal, kUnavailable, kRefused };
  // Where a failure of a remote dependency came from, decided where it happens, so that what to do
  // next (try again, count it) never depends on reading the text: the server's own error reply,
  // no turn free in time, a deadline, a connection that broke or was never made.
  enum class Cause { kOther, kReply, kPoolTimeout, kDeadline, kBroken, kUnreachable };

  std::string text;
  Kind kind = Kind::kInternal;
  Cause cause = Cause::kOther;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // REQUIRES: !ok().
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// For operations that give nothing but success or a failure.
struct Ok {};
using Status = Result<Ok>;

}  // namespace sablenote
