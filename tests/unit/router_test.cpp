/*
 * Checks how a request path is mapped to a route, and the reply for a path that has none. As in
 * the table's first field, paths start raw and go through `decodePath` before `matchRoute`, so an
 * escaped slash separates segments like a plain one.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/path.h"

namespace sablenote::http {
namespace {

using Kind = RouteMatch::Kind;

// A path under "/public/" is static at any depth, while "/public" without the slash is an ordinary
// page. A page takes at most one argument: "/home/" gives an empty one, but "/r/x/" has a further,
// empty segment and matches nothing.
TEST(Router, MatchesTheRoutesInTableOrder) {
  struct Case {
    const char* path;  // a raw request path, decoded before matching
    Kind kind;
    const char* first;  // kStatic: the path inside the tree; kPage: page
    const char* arg1;
  };
  const Case cases[] = {
      {"/", Kind::kPage, "", ""},
      {"/home", Kind::kPage, "home", ""},
      {"/home/", Kind::kPage, "home", ""},
      {"/home/x", Kind::kPage, "home", "x"},
      {"/r/", Kind::kPage, "r", ""},
      {"/r/Ab3", Kind::kPage, "r", "Ab3"},
      {"/favicon.ico", Kind::kPage, "favicon.ico", ""},
      {"/public", Kind::kPage, "public", ""},
      {"/r/a%20b", Kind::kPage, "r", "a b"},
      {"/a/b/c", Kind::kNone, "", ""},
      {"/r/x/", Kind::kNone, "", ""},
      {"/r/a%2Fb", Kind::kNone, "", ""},  // decodes to three segments
      {"/public/", Kind::kStatic, "/", ""},
      {"/public/css", Kind::kStatic, "/css", ""},
      {"/public/css/style.css", Kind::kStatic, "/css/style.css", ""},
      {"/public/a/b/c/", Kind::kStatic, "/a/b/c/", ""},  // the prefix route comes first
      {"/public%2Fcss", Kind::kStatic, "/css", ""},
  };
  for (const Case& c : cases) {
    std::string path = *decodePath(c.path);
    RouteMatch match = matchRoute(path);
    EXPECT_EQ(match.kind, c.kind) << c.path;
    // The fields are compared only for the kind that uses them; for `kNone` the kind alone is
    // checked.
    if (c.kind == Kind::kStatic) {
      EXPECT_EQ(match.staticPath, c.first) << c.path;
    }
    if (c.kind == Kind::kPage) {
      EXPECT_EQ(match.page, c.first) << c.path;
      EXPECT_EQ(match.arg1, c.arg1) << c.path;
    }
  }
}

TEST(Router, NoRouteReplyIsPlainText404) {
  Response reply = noRouteReply();
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.body, "404 page not found\n");
  using Header = std::pair<std::string, std::string>;
  // Comparing vectors fixes the order of the headers as well as their values, and rules out extra
  // ones.
  EXPECT_EQ(reply.headers, (std::vector<Header>{{"Content-Type", "text/plain; charset=utf-8"},
                                                {"X-Content-Type-Options", "nosniff"}}));
}

}  // namespace
}  // namespace sablenote::http
