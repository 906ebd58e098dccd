// Hexadecimal text for keys and sealed texts.
//
// Encoding writes two lower-case digits per byte, high digit first. Decoding is lenient by
// design: it takes the digit pairs from the start and stops, silently, at the first pair that is
// not two hexadecimal digits (either case) or at a lone last character. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace sablenote::secret {

// "\x01\xab" -> "01ab".
std::string hexEncode(std::string_view bytes);

// Writes the 2 * bytes.size() digits of `bytes` at `out` and returns the end of what it wrote,
// for callers that build a larger text in one buffer.
char* hexEncodeTo(std::string_view bytes, char* out);

// "01AB" -> "\x01\xab"; "01ag" -> "\x01"; "01a" -> "\x01"; "" -> "".
std::string hexDecode(std::string_view text);

}  // namespace sablenote::secret
