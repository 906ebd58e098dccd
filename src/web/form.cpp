/*
 * Turns a request's body and query into one map from names to lists of values. parseForm runs
 * decodeForm over the body, then over the query, into the same FormValues, so FormValues::first
 * prefers a body value to a query value of the same name. decodeForm goes on past a bad piece and
 * keeps the good ones, but parseForm returns the error alone and drops the partial form.
 */
#include "web/form.h"

#include <optional>

#include "common/quote.h"

namespace sablenote::web {
namespace {

constexpr std::string_view kFormMediaType = "application/x-www-form-urlencoded";
constexpr std::string_view kBlanks = " \t";
// The most of a bad escape that its error text shows: "%" and two characters.
constexpr std::size_t kShownEscapeLength = 3;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One component of a piece with "+" and "%XX" decoded; the error text on a bad escape.
Result<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // The bounds checks make an escape cut short by the end of the text, such as "%4", fail like
      // one with a wrong digit.
      const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        return Error{"invalid URL escape " + quote(text.substr(i, kShownEscapeLength))};
      }
      // "%4a" gives 4 * 16 + 10 = 74, the byte "J"; the loop's own step then passes the "%" and `i
      // += 2` the two digits.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isFormEncoded(std::string_view contentType) {
  std::string_view mediaType = contentType.substr(0, contentType.find(';'));
  const std::size_t begin = mediaType.find_first_not_of(kBlanks);
  // An empty or blank type stops here: substr throws when its start is past the end.
  if (begin == std::string_view::npos) return false;
  mediaType = mediaType.substr(begin, mediaType.find_last_not_of(kBlanks) + 1 - begin);
  return equalsIgnoringCase(mediaType, kFormMediaType);
}

}  // namespace

std::string FormValues::first(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

Status decodeForm(std::string_view encoded, FormValues& form) {
  std::optional<Error> firstError;
  while (!encoded.empty()) {
    const std::size_t amp = encoded.find('&');
    const std::string_view piece = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view{} : encoded.substr(amp + 1);

    if (piece.find(';') != std::string_view::npos) {
      if (!firstError) firstError = Error{"invalid semicolon separator in query"};
      continue;
    }
    if (piece.empty()) continue;

    const std::size_t eq = piece.find('=');
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays data and separates
    // nothing.
    auto key = unescape(piece.substr(0, eq));
    if (!key) {
      if (!firstError) firstError = key.error();
      continue;
    }
    // "a" and "a=" both store an empty value under "a".
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!value) {
      if (!firstError) firstError = value.error();
      continue;
    }
    form.values[std::move(*key)].push_back(std::move(*value));
  }
  if (firstError) return *firstError;
  return Ok{};
}

Result<FormValues> parseForm(const http::Request& request) {
  if (request.bodyError) return Error{*request.bodyError};
  FormValues form;
  if (isFormEncoded(request.contentType)) {
    // A body that fails to decode ends the call before the query is read.
    if (auto status = decodeForm(request.body, form); !status) return status.error();
  }
  if (auto status = decodeForm(request.query, form); !status) return status.error();
  return form;
}

}  // namespace sablenote::web
