// Environment file loader: KEY=VALUE files applied to the process environment.
//
// Parse() turns one byte stream into an ordered key/value map with quotes, escapes and references
// to keys of earlier lines already resolved; references never read the process environment.
// Load() applies each named file completely or not at all and never replaces a variable that the
// environment already holds. Nothing here logs. Load() writes the process environment (setenv),
// so call it only while no other thread reads or writes the environment.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sablenote::dotenv {

// Loads the named files in order; with no names, the one file ".env" in the working directory.
// Each file is read, parsed and applied before the next is opened. On success returns nullopt.
// On failure returns the first error's text ("open <name>: <reason>", "read <name>: <reason>",
// "line too long", "Can't separate key from value"): nothing from the failing file is set, later
// files are not opened, and variables set from earlier files stay set.
// Pairs the environment cannot hold (empty key, NUL byte in key or value) are skipped silently.
std::optional<std::string> Load(const std::vector<std::string>& fileNames = {});

struct ParseResult {
  // One entry per distinct key, in the order of first appearance; a later line with the same key
  // replaces the value in place.
  std::vector<std::pair<std::string, std::string>> envMap;
  // Set on failure; envMap then holds only the lines parsed before it.
  std::optional<std::string> error;
};

// Reads the whole stream and parses it. Every line is read before the first is parsed, so an
// over-long line ("line too long") or a read error fails the parse with an empty map.
ParseResult Parse(std::istream& in);

}  // namespace sablenote::dotenv
