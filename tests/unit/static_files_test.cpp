/*
 * Tests a handler that serves static files from a table of paths and bytes in memory. The fixture
 * builds a tree over kFiles rooted at "public", and get() turns a path, query and Range header
 * into one serve() call whose status, headers and body are compared. The range tests use texts of
 * known length (21, 64 and 0 bytes), so the expected offsets can be counted by hand. The other
 * tests cover content types, redirects, directory listings, missing entries and the directory
 * names that fileHandler() accepts.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include <array>

namespace sablenote::http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kStyle = "body { color: red; }\n";  // 21 bytes
// The sv suffix keeps the full length: built from a plain const char*, the view would end at the
// leading NUL and be empty.
constexpr std::string_view kIcon = "\0\0\1\0\1\0\x10\x10"sv;
// Entries are in byte order of their paths. In public/odd "." sorts before "/", so the directory
// "a" comes after "a.txt" here, although the listing has to show "a/" first.
constexpr std::array<EmbeddedFile, 9> kFiles{{
    {"other/secret.txt", "outside the served directory"},
    {"public/css/style.css", kStyle},
    {"public/data", "\x01\x02\x03 binary"sv},
    {"public/img/favicon.ico", kIcon},
    {"public/js/app.js", "let a = 1;\n"},
    {"public/notes", "just some words\n"},
    {"public/odd/a b&<c>'.txt", "x"},
    {"public/odd/a.txt", "y"},
    {"public/odd/a/inner.txt", "z"},
}};

std::string header(const StaticReply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

class StaticFiles : public ::testing::Test {
 protected:
  StaticTree tree_ = std::move(fileHandler(kFiles, "public").value());

  StaticReply get(std::string_view path, std::string_view query = {}, std::string_view range = {},
                  bool ifRange = false) const {
    return tree_.serve({.path = path, .query = query, .range = range, .hasIfRange = ifRange});
  }
};

TEST_F(StaticFiles, ServesFilesFromMemoryWithTypeAndRanges) {
  StaticReply reply = get("/css/style.css");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body(), kStyle);
  EXPECT_EQ(reply.body().data(), kStyle.data());  // no copy of the file bytes
  EXPECT_EQ(header(reply, "Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(header(reply, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(reply, "Last-Modified"), "<none>");
}

TEST_F(StaticFiles, ContentTypeComesFromExtensionOrFirstBytes) {
  // The first three get their type from the extension. The last two have none, so their bytes
  // decide: plain words give text/plain, control bytes give application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"/css/style.css", "text/css; charset=utf-8"},
      {"/js/app.js", "text/javascript; charset=utf-8"},
      {"/img/favicon.ico", "image/x-icon"},
      {"/notes", "text/plain; charset=utf-8"},
      {"/data", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    EXPECT_EQ(header(get(path), "Content-Type"), type) << path;
  }
}

TEST_F(StaticFiles, HonoursByteRanges) {
  struct Case {
    const char* range;
    unsigned status;
    const char* contentRange;
    std::string_view body;
  };
  // Offsets are inclusive, from 0 to 20. A suffix counts back from the end, so -2 starts at 21 - 2
  // = 19, and an end past the file is cut to 20, as in 5-100. The last case asks for 16 + 16 = 32
  // bytes, more than 21, because overlaps are counted before merging.
  const Case cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/21", "body"},
      {"bytes=17-", 206, "bytes 17-20/21", "; }\n"},
      {"bytes=-2", 206, "bytes 19-20/21", "}\n"},
      {"bytes=5-100", 206, "bytes 5-20/21", kStyle.substr(5)},
      {"bytes=0-0, 21-30", 206, "bytes 0-0/21", "b"},  // the unsatisfiable part is dropped
      {"bytes=21-", 416, "bytes */21", "416 requested range not satisfiable\n"},
      {"bytes=-0", 416, "bytes */21", "416 requested range not satisfiable\n"},
      {"bytes=3-1", 416, "bytes */21", "416 requested range not satisfiable\n"},
      {"bytes=x-1", 416, "bytes */21", "416 requested range not satisfiable\n"},
      {"lines=0-3", 200, "<none>", kStyle},        // unknown unit: ignored
      {"bytes=0-15,5-20", 200, "<none>", kStyle},  // overlaps asking for more than the file
  };
  for (const Case& c : cases) {
    StaticReply reply = get("/css/style.css", {}, c.range);
    EXPECT_EQ(reply.status, c.status) << c.range;
    EXPECT_EQ(header(reply, "Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(reply.body(), c.body) << c.range;
  }
  // No validator can match an If-Range, so the whole file is sent.
  EXPECT_EQ(get("/css/style.css", {}, "bytes=0-3", true).status, 200u);
}

TEST_F(StaticFiles, SeveralRangesMakeAMultipartBody) {
  StaticReply reply = get("/css/style.css", {}, "bytes=0-3,-2");
  ASSERT_EQ(reply.status, 206u);
  std::string type = header(reply, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Stops on a mismatch because substr() below throws if the type is shorter than the prefix.
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string boundary = type.substr(prefix.size());
  // The boundary is taken from the header, so the test does not depend on its value. Each later
  // delimiter has its own CRLF in front, so the second part ends with the newline of the file and
  // then CRLF.
  EXPECT_EQ(reply.body(), "--" + boundary +
                              "\r\nContent-Range: bytes 0-3/21\r\n"
                              "Content-Type: text/css; charset=utf-8\r\n\r\nbody\r\n--" +
                              boundary +
                              "\r\nContent-Range: bytes 19-20/21\r\n"
                              "Content-Type: text/css; charset=utf-8\r\n\r\n}\n\r\n--" +
                              boundary + "--\r\n");
}

// Many small or overlapping ranges cannot make an answer larger than the file: they are merged,
// and past 16 disjoint ranges the whole file is sent.
TEST(StaticFileRanges, AreMergedAndBoundedSoThatNoAnswerOutgrowsTheFile) {
  static constexpr std::string_view kText =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.,";  // 64 bytes
  static constexpr std::array<EmbeddedFile, 2> kTree{
      {{"public/text", kText}, {"public/empty", ""}}};
  const StaticTree tree = std::move(fileHandler(kTree, "public").value());
  // "bytes=" then the ranges "a-a" for a = first, first + step, ... (count of them).
  const auto spaced = [](int count, int first, int step) {
    // spaced(3, 0, 2) gives "bytes=0-0,2-2,4-4". Step 1 makes ranges that touch and merge; step 2
    // leaves a one-byte gap, so they stay apart.
    std::string header = "bytes=";
    for (int i = 0; i < count; ++i) {
      const int at = first + i * step;
      if (i) header += ',';
      header += std::to_string(at);
      header += '-';
      header += std::to_string(at);
    }
    return header;
  };
  // "bytes=-1,-1,...": `count` times the last byte.
  const auto lastByte = [](int count) {
    std::string header = "bytes=-1";
    for (int i = 1; i < count; ++i) header += ",-1";
    return header;
  };

  struct Case {
    std::string name;
    const char* path;
    std::string range;
    unsigned status;
    const char* contentRange;  // "multipart" for a multipart answer
    std::size_t parts;         // of a multipart answer
    std::string_view body;     // of any other answer
  };
  // Two limits apply at different times. The bytes asked for are summed before merging: 40 fit in
  // 64 and become one range, 2600 do not. The limit of 16 ranges counts after merging, so 17
  // touching ranges pass as one while 17 with gaps do not. In an empty file a suffix gives 200,
  // but a start at 0 is already past the end.
  const Case cases[] = {
      {"40 times the last byte", "/text", lastByte(40), 206, "bytes 63-63/64", 0, ","},
      {"2600 times the last byte: more than the file", "/text", lastByte(2600), 200, "<none>", 0,
       kText},
      {"adjacent ranges", "/text", "bytes=0-1,2-3", 206, "bytes 0-3/64", 0, "0123"},
      {"overlapping ranges", "/text", "bytes=4-9,0-5", 206, "bytes 0-9/64", 0, kText.substr(0, 10)},
      {"17 ranges that merge into one", "/text", spaced(17, 0, 1), 206, "bytes 0-16/64", 0,
       kText.substr(0, 17)},
      {"16 disjoint ranges", "/text", spaced(16, 0, 2), 206, "multipart", 16, {}},
      {"17 disjoint ranges", "/text", spaced(17, 0, 2), 200, "<none>", 0, kText},
      {"two disjoint ranges, in reverse order",
       "/text",
       "bytes=60-63,0-1",
       206,
       "multipart",
       2,
       {}},
      {"a suffix longer than the file", "/text", "bytes=-100", 206, "bytes 0-63/64", 0, kText},
      {"a suffix of an empty file", "/empty", "bytes=-5", 200, "<none>", 0, ""},
      {"a start beyond an empty file", "/empty", "bytes=0-5", 416, "bytes */0", 0,
       "416 requested range not satisfiable\n"},
  };
  for (const Case& c : cases) {
    StaticReply reply = tree.serve({.path = c.path, .query = {}, .range = c.range});
    EXPECT_EQ(reply.status, c.status) << c.name;
    // Comparing two const char* with == would compare addresses, so one side is made a view.
    if (std::string_view(c.contentRange) == "multipart") {
      EXPECT_TRUE(header(reply, "Content-Type").starts_with("multipart/byteranges")) << c.name;
      std::size_t parts = 0;
      // Each part has one Content-Range line, and kText holds no ":", so the matches equal the
      // parts.
      for (std::size_t at = reply.body().find("Content-Range:"); at != std::string_view::npos;
           at = reply.body().find("Content-Range:", at + 1)) {
        ++parts;
      }
      EXPECT_EQ(parts, c.parts) << c.name;
    } else {
      EXPECT_EQ(header(reply, "Content-Range"), c.contentRange) << c.name;
      EXPECT_EQ(reply.body(), c.body) << c.name;
    }
  }
}

TEST_F(StaticFiles, RedirectsCarryTheQuery) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  };
  // Locations are relative to the requested path: the directory "/odd/a" gets "a/", while a file
  // asked for with a trailing slash has to go up one level first. index.html leads to "./" though
  // kFiles has no such entry. An empty query adds no "?".
  const Case cases[] = {
      {"/css", "", "css/"},
      {"/odd/a", "x=1&y", "a/?x=1&y"},
      {"/css/style.css/", "", "../style.css"},
      {"/css/style.css/", "v=2", "../style.css?v=2"},
      {"/css/index.html", "", "./"},
      {"/index.html", "a=b", "./?a=b"},
      {"/odd/a b&<c>'.txt/", "", "../a%20b%26%3Cc%3E%27.txt"},
  };
  for (const Case& c : cases) {
    StaticReply reply = get(c.path, c.query);
    EXPECT_EQ(reply.status, 301u) << c.path;
    EXPECT_EQ(header(reply, "Location"), c.location) << c.path;
    EXPECT_EQ(reply.body(), "") << c.path;
  }
}

// A name is escaped in two ways: percent-encoded in href, as a URL, and with HTML entities in the
// link text, so "&" is %26 in one and &amp; in the other.
TEST_F(StaticFiles, ListsDirectoriesSortedAndEscaped) {
  StaticReply root = get("/");
  EXPECT_EQ(root.status, 200u);
  EXPECT_EQ(header(root, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.body(),
            "<pre>\n"
            "<a href=\"css/\">css/</a>\n"
            "<a href=\"data\">data</a>\n"
            "<a href=\"img/\">img/</a>\n"
            "<a href=\"js/\">js/</a>\n"
            "<a href=\"notes\">notes</a>\n"
            "<a href=\"odd/\">odd/</a>\n"
            "</pre>\n");
  // Sorted by name before the "/" of a directory is added: "a" < "a b..." < "a.txt".
  EXPECT_EQ(get("/odd/").body(),
            "<pre>\n"
            "<a href=\"a/\">a/</a>\n"
            "<a href=\"a%20b%26%3Cc%3E%27.txt\">a b&amp;&lt;c&gt;&#39;.txt</a>\n"
            "<a href=\"a.txt\">a.txt</a>\n"
            "</pre>\n");
}

TEST_F(StaticFiles, MissingEntriesGetTheNoRouteReply) {
  // Two near misses are included: secret.txt exists, but outside the served directory, and
  // "style.cs" is a prefix of a real name, which a search by prefix alone would find.
  for (const char* path : {"/js/nothing.js", "/nothing/", "/secret.txt", "/css/style.cs"}) {
    StaticReply reply = get(path);
    EXPECT_EQ(reply.status, 404u) << path;
    EXPECT_EQ(reply.body(), "404 page not found\n") << path;
    EXPECT_EQ(header(reply, "Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff") << path;
  }
}

TEST(FileHandler, AcceptsOnlyValidRelativeDirectoryNames) {
  for (const char* bad : {"", "/public", "public/", "a//b", ".", "./public", "a/../b", ".."}) {
    Result<StaticTree> tree = fileHandler(kFiles, bad);
    EXPECT_FALSE(tree.ok()) << bad;
  }
  // "absent" passes because only the form of the name is checked, not whether files lie below it.
  for (const char* good : {"public", "public/odd", "absent"}) {
    EXPECT_TRUE(fileHandler(kFiles, good).ok()) << good;
  }
  // A directory that is not in the tree serves nothing.
  EXPECT_EQ(fileHandler(kFiles, "absent")->serve({.path = "/", .query = {}, .range = {}}).status,
            404u);
  // The temporary tree and reply live to the end of the full expression, which covers the
  // comparison of the body view.
  EXPECT_EQ(
      fileHandler(kFiles, "public/odd")->serve({.path = "/a.txt", .query = {}, .range = {}}).body(),
      "y");
}

}  // namespace
}  // namespace sablenote::http
