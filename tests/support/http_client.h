// Small blocking HTTP/1.1 clients for tests over loopback, every wait bounded in time.
//
// HttpConnection: one connection that sends raw bytes and reads replies one by one (keep-alive,
// pipelining, a server that closes or stays silent). request(), get(), postForm(): one request
// per connection ("Connection: close"), the whole answer read until the server closes.
// Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sablenote::test {

struct HttpAnswer {
  unsigned status = 0;  // 0: no answer (connection failed or closed before a status line)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;  // for request(): every byte received

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Fills status and headers from a header block: the status line and the header lines, without
// the blank line that ends them.
inline void parseHead(std::string_view head, HttpAnswer& answer) {
  if (!head.starts_with("HTTP/1.") || head.size() < 12) return;
  answer.status = static_cast<unsigned>(std::stoul(std::string(head.substr(9, 3))));
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string_view line = head.substr(pos + 2, next - pos - 2);
    const std::size_t colon = line.find(':');
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    answer.headers[name] = std::string(value);
    pos = next;
  }
}

// A blocking loopback connection whose every wait is bounded.
class HttpConnection {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kReplyTimeout{3000};

  // `source`, when given, is the loopback address to connect from ("127.0.0.2"): a peer other
  // than 127.0.0.1, as a proxy or another client would be.
  explicit HttpConnection(int port, const char* source = nullptr)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ >= 0 && source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return connected_; }

  // Sends all of `data`; false when the connection refuses some of it.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one reply: its headers, then Content-Length body bytes (none for HEAD). Nullopt when it
  // does not arrive whole within `timeout`.
  std::optional<HttpAnswer> read(bool head = false,
                                 std::chrono::milliseconds timeout = kReplyTimeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    HttpAnswer reply;
    parseHead(std::string_view(in_).substr(0, end), reply);
    in_.erase(0, end + 4);
    std::size_t length = 0;
    if (!head && reply.has("content-length")) length = std::stoul(reply.header("content-length"));
    while (in_.size() < length) {
      if (!fill(deadline)) return std::nullopt;
    }
    reply.body = in_.substr(0, length);
    in_.erase(0, length);
    return reply;
  }

  // Sends a request and reads its reply.
  std::optional<HttpAnswer> ask(std::string_view request, bool head = false) {
    if (!send(request)) return std::nullopt;
    return read(head);
  }

  // Waits until the server closes the connection, for at most `timeout`, keeping what arrives
  // meanwhile in unread(); true if it closed.
  bool waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      in_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  // What was received and not yet taken by read().
  const std::string& unread() const { return in_; }

 private:
  bool fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string in_;
};

// Sends `rawRequest` as is on a new connection (from `source`, as HttpConnection takes it) and
// returns every byte received until the server closes (at most `limit`).
inline std::string roundTrip(int port, const std::string& rawRequest,
                             std::chrono::milliseconds limit = std::chrono::seconds(15),
                             const char* source = nullptr) {
  HttpConnection connection(port, source);
  if (!connection.connected()) return "";
  connection.send(rawRequest);
  connection.waitClosed(limit);
  return connection.unread();
}

// One whole answer as received: head, then the rest as the body.
inline HttpAnswer parseAnswer(const std::string& raw) {
  HttpAnswer a;
  a.raw = raw;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  parseHead(std::string_view(raw).substr(0, end), a);
  if (a.status != 0) a.body = raw.substr(end + 4);
  return a;
}

inline HttpAnswer request(int port, const std::string& method, const std::string& target,
                          const std::string& body = "", const std::string& contentType = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\n";
  if (!contentType.empty()) r += "Content-Type: " + contentType + "\r\n";
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return parseAnswer(roundTrip(port, r));
}

inline HttpAnswer get(int port, const std::string& target) { return request(port, "GET", target); }

inline HttpAnswer postForm(int port, const std::string& target, const std::string& body) {
  return request(port, "POST", target, body, "application/x-www-form-urlencoded");
}

}  // namespace sablenote::test
