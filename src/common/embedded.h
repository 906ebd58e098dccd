// Files built into the executable at compile time (the public tree, the page templates).
//
// Each set is a sorted, immutable list of (path, bytes) pairs, where the path is relative to the
// source tree ("public/css/style.css"). The bytes live in the executable's read-only data for the
// life of the process; nothing is read from disk after start-up.
#pragma once

#include <span>
#include <string_view>

namespace sablenote {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

using EmbeddedTree = std::span<const EmbeddedFile>;

}  // namespace sablenote
