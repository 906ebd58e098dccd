#include "store/command.h"

#include <array>

#include "store/scripts.h"

namespace sablenote::store {

namespace {

using metrics::Command;

// The commands that this service sends. "set" may run twice: it writes a new random key, which no
// one else knows yet, and the second run writes the same again. "incr" counts creations against a
// rate: run twice, it would count one creation twice. A script ("eval") has the traits of its own
// text (scripts.h); one that is not in kScripts may not run twice.
constexpr std::optional<std::size_t> kNoKey;
constexpr std::optional<Command> kUncounted;

//                    name       key     repeatable  takes  counted
constexpr std::array kTable{
    CommandTraits{"set", 1, true, false, Command::kSet},
    CommandTraits{"get", 1, true, false, Command::kGet},
    CommandTraits{"getdel", 1, false, true, Command::kGetdel},
    CommandTraits{"pttl", 1, true, false, kUncounted},
    CommandTraits{"exists", 1, true, false, Command::kExists},
    // A protected message's wrong answers: "incr" counts one more each time it runs.
    CommandTraits{"incr", 1, false, false, kUncounted},
    CommandTraits{"pexpire", 1, true, false, kUncounted},
    // Its keys share one slot ("{<id>}"), so one "del" removes them all, on any node.
    CommandTraits{"del", 1, true, false, kUncounted},
    CommandTraits{"eval", 3, false, false, Command::kEval},
    CommandTraits{"ping", kNoKey, true, false, Command::kPing},
    CommandTraits{"wait", kNoKey, true, false, kUncounted},
    CommandTraits{"role", kNoKey, true, false, kUncounted},
    CommandTraits{"cluster", kNoKey, true, false, kUncounted},
    CommandTraits{"client", kNoKey, true, false, kUncounted},
    CommandTraits{"info", kNoKey, true, false, kUncounted},
};

constexpr CommandTraits kUnknown{"", kNoKey, false, false, kUncounted};

// The scripts, by their text: a put-back may run twice (its token makes the second run write
// nothing); a take and counting a creation may not. A take is waited for as a "getdel" is, and
// counted as one. All are routed by their first key.
struct ScriptTraits {
  std::string_view text;
  CommandTraits traits;
};
constexpr std::array kScripts{
    ScriptTraits{kPutBackScript, CommandTraits{"eval", 3, true, false, kUncounted}},
    ScriptTraits{kTakeScript, CommandTraits{"eval", 3, false, true, Command::kGetdel}},
    ScriptTraits{kCountAndSetScript, CommandTraits{"eval", 3, false, false, Command::kEval}},
};

}  // namespace

const CommandTraits& traitsOf(const std::vector<std::string>& args) {
  if (args.empty()) return kUnknown;
  if (args.front() == "eval" && args.size() > 1) {
    for (const ScriptTraits& script : kScripts) {
      if (script.text == args[1]) return script.traits;
    }
  }
  for (const CommandTraits& traits : kTable) {
    if (traits.name == args.front()) return traits;
  }
  return kUnknown;
}

std::optional<std::string_view> keyOf(const std::vector<std::string>& args) {
  const auto at = traitsOf(args).keyArg;
  if (!at || *at >= args.size()) return std::nullopt;
  return args[*at];
}

}  // namespace sablenote::store
