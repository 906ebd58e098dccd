// The traits of the Redis commands that the store sends, in one table: where a command's key is
// (cluster routing), whether it may run twice (every retry), whether its reply must never be
// given up on once it is written (a command that takes something away), and how it is counted.
//
// A command that is not in the table has no key, may not run twice and is not counted: a new
// command is safe by default and must be added here to be retried.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"

namespace sablenote::store {

struct CommandTraits {
  std::string_view name;  // the command word, in lower case
  // The index of the key among the arguments (the command word is 0); none: no key.
  std::optional<std::size_t> keyArg;
  // Running it twice does no harm: a reply lost on the way may be asked for again.
  bool repeatable = false;
  // It takes something away ("getdel"): once written, its reply is waited for as long as its
  // connection lives, and the command goes on a connection of its own so that no other reply
  // waits behind it.
  bool takes = false;
  std::optional<metrics::Command> counted;  // its series in the metrics; none: not counted
};

// The traits of `args.front()`; the safe default for an empty or unknown command.
const CommandTraits& traitsOf(const std::vector<std::string>& args);

// The key of `args`, if its command has one and the key is there.
std::optional<std::string_view> keyOf(const std::vector<std::string>& args);

}  // namespace sablenote::store
