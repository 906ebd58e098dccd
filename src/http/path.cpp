/*
 * Cleans a path by splitting it at "/" and rebuilding it from the elements that survive;
 * percent-decoding and escaping are left to Boost.URL.
 */
#include "http/path.h"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <vector>

namespace sablenote::http {

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> elements;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(pos, end - pos);
    if (element == "..") {
      // "/a/../../b" drops "a", ignores the second ".." and gives "/b".
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    pos = end + 1;
  }

  std::string clean;
  clean.reserve(path.size() + 1);
  for (std::string_view element : elements) {
    clean += '/';
    clean += element;
  }
  // The empty test must come first: back() on an empty path is undefined.
  if (clean.empty() || (path.back() == '/')) clean += '/';
  return clean;
}

Result<std::string> decodePath(std::string_view rawPath) {
  // Checks the escapes first, so decode() cannot fail.
  auto escaped = boost::urls::make_pct_string_view(rawPath);
  if (!escaped) return Error{"invalid URL escape in path"};
  return escaped->decode();
}

std::string escapePath(std::string_view path) {
  // pchars lacks "/", which would otherwise become "%2F".
  static constexpr auto kKept = boost::urls::pchars + '/';
  return boost::urls::encode(path, kKept);
}

}  // namespace sablenote::http
