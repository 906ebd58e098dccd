// A small blocking HTTP/1.1 client for tests over loopback: one request per connection
// ("Connection: close"), the whole answer read until the server closes, with a time bound.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <string>

namespace sablenote::testing {

struct HttpAnswer {
  int status = 0;  // 0: no answer (connection failed or closed before a status line)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Sends `rawRequest` as is and reads until the server closes (at most `limit`).
inline std::string roundTrip(int port, const std::string& rawRequest,
                             std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < rawRequest.size()) {
      ssize_t n = ::send(fd, rawRequest.data() + sent, rawRequest.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return raw;
}

inline HttpAnswer parseAnswer(const std::string& raw) {
  HttpAnswer a;
  a.raw = raw;
  auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    std::string l = raw.substr(pos, eol - pos);
    auto colon = l.find(':');
    std::string name = l.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = l.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    a.headers[name] = value;
    pos = eol + 2;
  }
  a.body = raw.substr(end + 4);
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

}  // namespace sablenote::testing
