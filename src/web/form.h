// Form values of a request: its query string and, for a form-encoded body, its body.
//
// Decoding follows the "application/x-www-form-urlencoded" rules: pieces split on "&", each piece
// split at its first "=", "+" for a blank, "%XX" for a byte. Bytes are kept as they are (invalid
// UTF-8, NUL). Pure and thread-safe; the input is never trusted and error texts quote it safely.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "http/message.h"

namespace sablenote::web {

struct FormValues {
  // Per name, the values in the order met: those of the body first, then those of the query.
  std::map<std::string, std::vector<std::string>, std::less<>> values;

  // The first value of `name`; the empty text when there is none.
  std::string first(std::string_view name) const;
};

// Adds the pieces of `encoded` (a query string or a form body) to `form`. Fails on a piece with
// ";" (`invalid semicolon separator in query`) or a "%" not followed by two hex digits
// (`invalid URL escape "%zz"`); the error is the first one met, and `form` then holds the pieces
// that decoded.
Status decodeForm(std::string_view encoded, FormValues& form);

// The values of `request.body` when its media type is "application/x-www-form-urlencoded"
// (case-insensitive, parameters such as a charset allowed; any other type or none gives no body
// values), then those of `request.query`. Fails with the text of `request.bodyError` when set, and
// on any decoding error of the body or the query.
Result<FormValues> parseForm(const http::Request& request);

}  // namespace sablenote::web
