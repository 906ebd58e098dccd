#include "http/static_files.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <random>

#include "common/html.h"
#include "http/content_type.h"
#include "http/router.h"

namespace sablenote::http {
namespace {

constexpr std::string_view kRangeNotSatisfiableBody = "416 requested range not satisfiable\n";
// More ranges than this, once merged, and the Range header is ignored: each part of a multipart
// answer costs a header, so many small ranges would make the answer far larger than the file.
constexpr std::size_t kMaxRanges = 16;

// Percent-escapes a name for a relative URL: only unreserved characters and "/" stay as they are,
// so no name can read as a scheme ("a:b") or break out of an attribute.
std::string escapeRelative(std::string_view name) {
  static constexpr auto kKept = boost::urls::unreserved_chars + '/';
  return boost::urls::encode(name, kKept);
}

// "<pre>", one link per entry (names sorted in byte order, "/" after a directory), "</pre>".
std::string makeListing(const std::map<std::string, bool>& names) {
  std::string page = "<pre>\n";
  for (const auto& [entryName, isDir] : names) {
    std::string name = entryName + (isDir ? "/" : "");
    page += "<a href=\"" + escapeRelative(name) + "\">" + htmlEscape(name) + "</a>\n";
  }
  page += "</pre>\n";
  return page;
}

bool isValidRelativeName(std::string_view name) {
  if (name.empty() || name.starts_with('/') || name.ends_with('/')) return false;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view element = name.substr(pos, end - pos);
    if (element.empty() || element == "." || element == "..") return false;
    pos = end + 1;
  }
  return true;
}

std::string_view lastElement(std::string_view path) {
  return path.substr(path.rfind('/') + 1);  // npos + 1 == 0
}

// A reply whose body, if any, lives in the tree (or in static storage).
StaticReply treeReply(unsigned status, std::string_view body = {}) {
  StaticReply reply;
  reply.status = status;
  reply.treeBody = body;
  reply.bodyInTree = true;
  return reply;
}

StaticReply redirect(std::string location, std::string_view query) {
  if (!query.empty()) {
    location += '?';
    location += query;
  }
  StaticReply reply = treeReply(301);
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

StaticReply notFound() {
  StaticReply reply = treeReply(kNoRouteStatus, kNoRouteBody);
  reply.headers = {{"Content-Type", std::string(kPlainTextType)},
                   {"X-Content-Type-Options", "nosniff"}};
  return reply;
}

// Byte ranges of a Range header ("bytes=0-99,200-,-50"), resolved against the size.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
enum class RangeVerdict { kRanges, kIgnore, kInvalid, kUnsatisfiable };

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseNumber(std::string_view s, std::uint64_t& value) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc{} && end == s.data() + s.size();
}

// One spec of a Range header: "a-b", "a-" or "-n".
enum class SpecVerdict { kAdded, kSkipped, kInvalid };

SpecVerdict parseSpec(std::string_view spec, std::uint64_t size, std::vector<ByteRange>& ranges) {
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return SpecVerdict::kInvalid;
  std::string_view first = trim(spec.substr(0, dash));
  std::string_view last = trim(spec.substr(dash + 1));
  std::uint64_t a = 0, b = 0;
  if (first.empty()) {  // "-n": the last n bytes, or the whole file when it is shorter
    if (!parseNumber(last, b)) return SpecVerdict::kInvalid;
    if (b == 0) return SpecVerdict::kSkipped;
    b = std::min(b, size);
    ranges.push_back({size - b, b});
    return SpecVerdict::kAdded;
  }
  if (!parseNumber(first, a)) return SpecVerdict::kInvalid;
  if (!last.empty() && (!parseNumber(last, b) || b < a)) return SpecVerdict::kInvalid;
  if (a >= size) return SpecVerdict::kSkipped;
  std::uint64_t end = last.empty() ? size - 1 : std::min(b, size - 1);
  ranges.push_back({a, end - a + 1});
  return SpecVerdict::kAdded;
}

RangeVerdict parseRanges(std::string_view header, std::uint64_t size,
                         std::vector<ByteRange>& ranges) {
  static constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeVerdict::kIgnore;  // a unit we do not serve
  std::string_view specs = header.substr(kUnit.size());
  bool skipped = false;
  for (;;) {
    std::size_t comma = specs.find(',');
    std::string_view spec = trim(specs.substr(0, comma));
    if (!spec.empty()) {
      SpecVerdict verdict = parseSpec(spec, size, ranges);
      if (verdict == SpecVerdict::kInvalid) return RangeVerdict::kInvalid;
      skipped = skipped || verdict == SpecVerdict::kSkipped;
    }
    if (comma == std::string_view::npos) break;
    specs.remove_prefix(comma + 1);
  }
  if (ranges.empty()) return skipped ? RangeVerdict::kUnsatisfiable : RangeVerdict::kInvalid;
  return RangeVerdict::kRanges;
}

// Sorts the ranges and merges those that overlap or touch.
void mergeRanges(std::vector<ByteRange>& ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::size_t kept = 0;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    ByteRange& last = ranges[kept];
    const std::uint64_t lastEnd = last.start + last.length;
    if (ranges[i].start <= lastEnd) {
      last.length = std::max(lastEnd, ranges[i].start + ranges[i].length) - last.start;
    } else {
      ranges[++kept] = ranges[i];
    }
  }
  ranges.resize(kept + 1);
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string newBoundary() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  char text[33];
  std::uint64_t hi = random(), lo = random();
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(hi),
                static_cast<unsigned long long>(lo));
  return text;
}

StaticReply serveFile(std::string_view data, const std::string& type, const StaticRequest& req) {
  StaticReply reply = treeReply(200);
  reply.headers.reserve(3);
  reply.headers.emplace_back("Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  RangeVerdict verdict = RangeVerdict::kIgnore;
  // A range under If-Range is honoured only when the validator matches; we have none.
  if (!req.range.empty() && !req.hasIfRange) verdict = parseRanges(req.range, data.size(), ranges);

  if (verdict == RangeVerdict::kInvalid || verdict == RangeVerdict::kUnsatisfiable) {
    reply.status = 416;
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(data.size()));
    reply.headers.emplace_back("Content-Type", std::string(kPlainTextType));
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply.treeBody = kRangeNotSatisfiableBody;
    reply.bodyInTree = true;
    return reply;
  }

  // Ranges that together ask for more than the file (overlaps) get the whole file instead, and so
  // do more than kMaxRanges once merged, and a suffix range of an empty file. (RFC 9110 §14.2
  // lets a server ignore a Range header.)
  std::uint64_t asked = 0;
  for (const ByteRange& r : ranges) asked += r.length;
  if (verdict == RangeVerdict::kRanges && asked <= data.size() && !ranges.empty()) {
    mergeRanges(ranges);
  }
  if (verdict != RangeVerdict::kRanges || asked > data.size() || ranges.size() > kMaxRanges ||
      data.empty()) {
    reply.headers.emplace_back("Content-Type", type);
    reply.treeBody = data;
    reply.bodyInTree = true;
    return reply;
  }

  reply.status = 206;
  if (ranges.size() == 1) {
    reply.headers.emplace_back("Content-Range", contentRange(ranges[0], data.size()));
    reply.headers.emplace_back("Content-Type", type);
    reply.treeBody = data.substr(ranges[0].start, ranges[0].length);
    reply.bodyInTree = true;
    return reply;
  }

  std::string boundary = newBoundary();
  reply.bodyInTree = false;
  std::string& body = reply.ownBody;
  body.reserve(asked + ranges.size() * 128);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    body += i == 0 ? "--" : "\r\n--";
    body += boundary;
    body += "\r\nContent-Range: " + contentRange(ranges[i], data.size());
    body += "\r\nContent-Type: " + type + "\r\n\r\n";
    body += data.substr(ranges[i].start, ranges[i].length);
  }
  body += "\r\n--" + boundary + "--\r\n";
  reply.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
  return reply;
}

}  // namespace

Result<StaticTree> fileHandler(EmbeddedTree tree, std::string_view dir) {
  if (!isValidRelativeName(dir)) return Error{"sub " + std::string(dir) + ": invalid name"};

  StaticTree view;
  std::map<std::string, std::map<std::string, bool>> children;  // directory -> name -> is dir
  std::string prefix = std::string(dir) + "/";
  for (const EmbeddedFile& file : tree) {
    if (!file.path.starts_with(prefix) || file.path.size() == prefix.size()) continue;
    std::string path = "/" + std::string(file.path.substr(prefix.size()));
    StaticTree::Entry& entry = view.entries_[path];
    entry.data = file.data;
    std::string_view type = typeByExtension(lastElement(path));
    entry.contentType = type.empty() ? detectContentType(file.data) : type;

    // Register the file with its directory, and each directory with its parent, up to the root.
    std::string child = path;
    bool isDir = false;
    while (child != "/") {
      std::size_t slash = child.rfind('/');
      std::string parent = slash == 0 ? "/" : child.substr(0, slash);
      bool parentKnown = children.contains(parent);
      children[parent].emplace(child.substr(slash + 1), isDir);
      if (parentKnown) break;
      child = std::move(parent);
      isDir = true;
    }
  }
  for (const auto& [path, names] : children) {
    StaticTree::Entry& entry = view.entries_[path];
    entry.isDir = true;
    entry.contentType = kHtmlType;
    entry.listing = makeListing(names);
  }
  return view;
}

StaticReply StaticTree::serve(const StaticRequest& req) const {
  std::string_view path = req.path.empty() ? "/" : req.path;
  if (path.ends_with("/index.html")) return redirect("./", req.query);

  bool trailingSlash = path.size() > 1 && path.ends_with('/');
  std::string_view key = trailingSlash ? path.substr(0, path.size() - 1) : path;
  auto it = entries_.find(key);
  if (it == entries_.end()) return notFound();
  const Entry& entry = it->second;

  if (entry.isDir) {
    if (!path.ends_with('/')) return redirect(escapeRelative(lastElement(path)) + "/", req.query);
    StaticReply reply = treeReply(200, entry.listing);
    reply.headers.emplace_back("Content-Type", entry.contentType);
    return reply;
  }
  if (trailingSlash) return redirect("../" + escapeRelative(lastElement(key)), req.query);
  return serveFile(entry.data, entry.contentType, req);
}

}  // namespace sablenote::http
