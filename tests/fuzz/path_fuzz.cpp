// libFuzzer target for request paths: percent-decoding, cleaning and route matching. Besides
// memory safety it checks that a decoded path escapes and decodes back to itself, that a clean
// path is a fixed point of cleanPath, starts with "/" and holds no empty, "." or ".." element,
// and that a route match takes the path apart into pieces that put it back together.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target path_fuzz
//   build-fuzz/tests/fuzz/path_fuzz -max_total_time=20 tests/fuzz/corpus/path_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/path.h"
#include "http/router.h"

namespace {

using sablenote::http::cleanPath;
using sablenote::http::RouteMatch;

bool isClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path == "/") return true;
  // Every element between two "/" (and after the last one) is a real name; only the last may be
  // empty, for a trailing "/".
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    if (element == "." || element == "..") return false;
    if (element.empty() && !last) return false;
    pos = end + 1;
  }
  return true;
}

void checkClean(std::string_view input) {
  const std::string clean = cleanPath(input);
  if (!isClean(clean)) std::abort();
  if (clean.find("//") != std::string::npos) std::abort();
  if (cleanPath(clean) != clean) std::abort();
  // A trailing "/" survives cleaning unless only the root is left.
  if (!input.empty() && input.back() == '/' && !clean.ends_with('/')) std::abort();

  const RouteMatch route = sablenote::http::matchRoute(clean);
  switch (route.kind) {
    case RouteMatch::Kind::kStatic:
      if (!clean.starts_with(sablenote::http::kStaticPrefix)) std::abort();
      if ("/public" + std::string(route.staticPath) != clean) std::abort();
      break;
    case RouteMatch::Kind::kPage: {
      if (route.page.find('/') != std::string_view::npos) std::abort();
      if (route.arg1.find('/') != std::string_view::npos) std::abort();
      if (route.page.empty()) {
        if (clean != "/" || !route.arg1.empty()) std::abort();
        break;
      }
      std::string rebuilt = "/" + std::string(route.page);
      if (clean.size() > rebuilt.size()) rebuilt += "/" + std::string(route.arg1);
      if (rebuilt != clean) std::abort();
      break;
    }
    case RouteMatch::Kind::kNone: {
      // Only a path of three or more elements has no route.
      std::size_t slashes = 0;
      for (const char c : clean) slashes += c == '/';
      if (slashes < 3 || clean.starts_with(sablenote::http::kStaticPrefix)) std::abort();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  checkClean(raw);

  const auto decoded = sablenote::http::decodePath(raw);
  if (!decoded.ok()) return 0;
  if (decoded->size() > raw.size()) std::abort();
  checkClean(*decoded);

  const std::string escaped = sablenote::http::escapePath(*decoded);
  const auto again = sablenote::http::decodePath(escaped);
  if (!again.ok() || *again != *decoded) std::abort();
  return 0;
}
