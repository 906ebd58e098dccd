// Port numbers given as text. The system resolver reads a numeric service modulo 65536, so
// "70000" would quietly become port 4464; check the text with isDecimalPortOverflow before
// handing it to the resolver.
#pragma once

#include <string_view>

namespace sablenote {

inline constexpr unsigned kMaxPort = 65535;

// True when `text` is one or more ASCII digits only and their value is above kMaxPort ("65536",
// "070000", "99999999999999999999"). Any other text is false, the empty text and service names
// ("http") included: those are for the resolver to judge.
bool isDecimalPortOverflow(std::string_view text);

}  // namespace sablenote
