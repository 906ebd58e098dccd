// Reading one request from a connection, inside the HTTP library only.
//
// readRequest() reads the request line and headers under kRequestReadTimeout, checks the framing
// rules (one valid Host, no transfer coding but a lone "chunked"), and reads the body in steps
// under the body's deadlines, each step held from the body budget first. What it cannot serve it
// answers itself (400, 431, 501, 503) through the reply writer, and closes. Runs on the
// connection's lane.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/body_budget.h"
#include "http/reply.h"
#include "http/server_state.h"

namespace sablenote::http {

using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

struct Target {
  std::string_view rawPath;
  std::string_view query;
};

// The path and query of a request target in origin form ("/a?b") or absolute form; none when it
// is neither.
std::optional<Target> splitTarget(std::string_view target);

// One request as read from the connection.
struct Incoming {
  std::chrono::steady_clock::time_point headersRead;
  std::chrono::steady_clock::time_point bodyRead;  // the write deadline counts from here
  BodyReservation* reservation = nullptr;          // the request's share of the body budget
  Target target;
  std::string path;           // decoded, not yet cleaned
  bool wholeServer = false;   // "OPTIONS *"
  bool bodyTooLarge = false;  // the body was left unread: close after the reply
  // The page handler's: told when the page's text reached the reader (Response::delivery).
  std::unique_ptr<Delivery> delivery;
};

// Reads the next request into `parser` and `in`. False when the connection is done: closed, timed
// out, or answered here with 400, 431, 501 or 503 (`self.cut` then says which).
// `self.betweenRequests` turns false once the headers are in. The body's bytes are held in
// `reservation` until the caller drops it.
boost::asio::awaitable<bool> readRequest(boost::beast::tcp_stream& stream,
                                         boost::beast::flat_buffer& buffer, Parser& parser,
                                         Incoming& in, OpenConnection& self,
                                         const ReplyWriter& writer, BodyReservation& reservation);

// Drains what the client still sends for a short, bounded while, then closes: the close then does
// not reset the connection under the answer just written.
boost::asio::awaitable<void> lingerAndClose(boost::beast::tcp_stream& stream,
                                            boost::beast::flat_buffer& buffer);

}  // namespace sablenote::http
