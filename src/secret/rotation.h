// Key rotation: the `sablenote rotate-key` command, run in the service's working directory.
//
// A rotation rewrites the key files (key_file.h) so that at every instant the directory holds a
// usable current key and every key that was in either file before is still in one of them
// (but for the oldest previous keys beyond kMaxPreviousKeys, which are dropped). Each file is
// replaced through a temporary file beside it: owner-only (0600), owned like the file it replaces,
// synced, renamed over the old one, then the directory is synced. The previous-keys file is
// written first, the current key second; should the second write fail, the first is undone.
// Concurrent rotations in one directory take turns (an exclusive lock on the directory). The
// running service reads nothing until it is reloaded (SIGHUP) or restarted. No key is ever
// printed.
#pragma once

#include <string>

#include "common/result.h"

namespace sablenote::secret {

enum class Rotation {
  kNewKey,       // the current key goes first into the previous keys; a new 256-bit key is current
  kAddPrevious,  // the given key goes first into the previous keys; the current key stays
  kPromote,      // the given key becomes current, leaving the previous keys; the former current
                 // key goes first into them
};

// Rotates the key files of the working directory. `keyFile` names the file holding the given key
// (kAddPrevious, kPromote): one key text, blank lines and "#" comments around it allowed.
// Returns the one line to print, which says what changed, or nothing ("... nothing changed").
// Fails, with both files as they were, when a file cannot be read, holds an invalid key, or
// cannot be written; the error names the file and the cause, never a key.
Result<std::string> rotateKeys(Rotation rotation, const std::string& keyFile = {});

}  // namespace sablenote::secret
