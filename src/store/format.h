// formatCommand: the RESP request for one Redis command, made by hiredis's formatter (wrapped here
// once). Used by the pool, the connection's preparation and the routing's questions.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace sablenote::store {

// The RESP request for `args` (an array of bulk strings, each argument byte for byte). Fails only
// for an empty command, or when hiredis cannot format it.
Result<std::string> formatCommand(const std::vector<std::string>& args);

}  // namespace sablenote::store
