// The static file tree served under "/public/": built once from the embedded files, then only read.
//
// fileHandler takes the embedded tree and a directory inside it and builds a StaticTree whose root
// is that directory, with every lookup structure (entries, content types, directory listings)
// made up front. serve() answers one request from memory without copying file bytes; a
// StaticTree is immutable and safe to share between threads. It must outlive the replies it made.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/embedded.h"
#include "common/result.h"

namespace sablenote::http {

struct StaticRequest {
  std::string_view path;    // the path inside the tree, beginning with "/" ("/css/a.css", "/")
  std::string_view query;   // the raw query string, without "?"; empty when none
  std::string_view range;   // the Range header; empty when none
  bool hasIfRange = false;  // an If-Range header was sent (no validator matches it here)
};

struct StaticReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is the caller's
  std::string_view treeBody;  // bytes owned by the StaticTree (a file, a listing) ...
  std::string ownBody;        // ... or bytes made for this reply (multipart ranges, error text)
  bool bodyInTree = false;

  std::string_view body() const { return bodyInTree ? treeBody : std::string_view(ownBody); }
};

class StaticTree {
 public:
  // Answers a request for `request.path`: the file (whole or byte ranges), a listing of a
  // directory whose path ends in "/", a relative 301 redirect, or the no-route reply.
  StaticReply serve(const StaticRequest& request) const;

 private:
  friend Result<StaticTree> fileHandler(EmbeddedTree tree, std::string_view dir);

  struct Entry {
    bool isDir = false;
    std::string_view data;    // a file's bytes
    std::string contentType;  // a file's type; text/html for a directory listing
    std::string listing;      // a directory's listing page
  };
  // Keyed by the path inside the tree without a trailing "/" ("/", "/css", "/css/a.css").
  std::map<std::string, Entry, std::less<>> entries_;
};

// A view of `tree` whose root is the directory `dir` ("public"). Fails only when `dir` is not a
// valid relative name (empty, a leading or trailing "/", an empty, "." or ".." element); a
// directory that does not exist gives an empty tree, in which every path is not found.
Result<StaticTree> fileHandler(EmbeddedTree tree, std::string_view dir);

}  // namespace sablenote::http
