// What the HTTP front hands to the page dispatcher, and what the dispatcher gives back.
//
// The front reads the whole request (headers and body) under the read deadline, cleans the path,
// matches the route table, and only then calls the handler with a complete Request. The handler
// does no socket work: it returns a complete Response, which the front writes under the write
// deadline. For a HEAD request the front sends the headers of the Response and drops its body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sablenote::http {

// The largest request body the front reads; a larger one is not read (bodyError is set).
inline constexpr std::size_t kMaxBodySize = 10485760;

struct Request {
  std::string method;                    // as sent, case-sensitive ("GET", "POST", "HEAD"...)
  std::string target;                    // the request target as sent
  std::string path;                      // the decoded, clean path ("/r/abc")
  std::string query;                     // the raw query string, without "?"; empty when none
  std::string contentType;               // the Content-Type header, as sent; empty when none
  std::string body;                      // the body, at most kMaxBodySize bytes
  std::optional<std::string> bodyError;  // set when the body could not be read whole
  std::string page;  // route variable: first path segment, empty when the route has none
  std::string arg1;  // route variable: second path segment, empty when the route has none
  // The answer should be ready by then: past it the reader may be gone. What the handler waits
  // for (the store) should not wait longer.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Holds at least `bytes` in all (the body's own bytes included) from the body budget for this
  // request, until its answer is written; false, with nothing more held, when they do not fit.
  // A handler that makes large texts from the body asks here first. Unset: no budget.
  std::function<bool(std::size_t bytes)> reserve;
};

// What a page carries that must reach its reader (a message taken from the store). The front calls
// delivered() once every byte of the response's `body` (the page's text) is written; destroying it
// without that call gives what it carries back. Move-only, as the Response that owns it.
class Delivery {
 public:
  Delivery() = default;
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  virtual ~Delivery() = default;
  virtual void delivered() = 0;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};  // in the order to send them
  // The body is `bodyHead`, `body` and `bodyTail` in that order (Content-Length is computed by the
  // front), written in one gather: a page's frame views the pages rendered at start-up, which
  // live as long as the process, and its text is never copied into a joined page.
  std::string body{};
  std::string_view bodyHead{};
  std::string_view bodyTail{};
  // Set on a page whose `body` must reach its reader: see Delivery. Such a page is written under a
  // deadline of its own, counted from when the handler answered and growing with its size.
  std::unique_ptr<Delivery> delivery{};

  std::size_t bodySize() const { return bodyHead.size() + body.size() + bodyTail.size(); }
  // The three parts joined (for tests and tools; the front never joins them).
  std::string wholeBody() const {
    std::string whole;
    whole.reserve(bodySize());
    whole.append(bodyHead).append(body).append(bodyTail);
    return whole;
  }
};

// The handler of the page routes (every route but "/public/"). It takes the request by value: the
// coroutine behind it owns what it reads, however long it runs.
using PageHandler = std::function<boost::asio::awaitable<Response>(Request)>;

}  // namespace sablenote::http
