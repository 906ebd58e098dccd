// freePort(): a TCP port for a test's server that no socket on this machine uses, drawn at random
// below the kernel's ephemeral range (/proc/sys/net/ipv4/ip_local_port_range), so that no
// outgoing connection can be given it meanwhile. A port is returned only when no socket in
// /proc/net/tcp or /proc/net/tcp6 has it as its local port (any state, any address) and it could
// be bound on 0.0.0.0 and on [::]; a process never gets the same port twice. Another process may
// still take it before the caller's server binds it: the fixtures that start servers retry on
// another port when the start fails (see listensOn()).
// Header-only; thread-safe.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>

namespace sablenote::test {

namespace port_detail {

// The lowest port that tests draw from, and the well-known range that they always avoid.
inline constexpr unsigned kLowestPort = 10000;

// The first port of the kernel's ephemeral range (32768 when it cannot be read).
inline unsigned ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0, high = 0;
  if (in >> low >> high && low > 1024) return low;
  return 32768;
}

// The sockets listed in /proc/net/tcp and /proc/net/tcp6: for each, its local port, its state
// (0A: listening) and its inode. `visit` returns true to stop early.
template <typename Visit>
void forEachSocket(Visit&& visit) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      const unsigned port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
      if (visit(port, state, inode)) return;
    }
  }
}

inline bool inUse(unsigned port) {
  bool used = false;
  forEachSocket([&](unsigned local, const std::string&, const std::string&) {
    used = local == port;
    return used;
  });
  return used;
}

// True when a socket of `family` could be bound to `port` on every address.
inline bool bindable(int family, unsigned port) {
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return family == AF_INET6;  // a machine without IPv6
  bool bound = false;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  } else {
    const int only = 1;  // [::] alone, whatever bindv6only says
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ::close(fd);
  return bound;
}

}  // namespace port_detail

// The port, or 0 when none was found in a bounded number of draws.
inline std::uint16_t freePort() {
  static std::mutex mutex;
  static std::set<unsigned> given;
  static std::mt19937 random{std::random_device{}()};
  const unsigned high = port_detail::ephemeralLow() - 1;
  std::uniform_int_distribution<unsigned> draw(port_detail::kLowestPort, high);
  std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned port = draw(random);
    if (given.count(port) || port_detail::inUse(port) || !port_detail::bindable(AF_INET, port) ||
        !port_detail::bindable(AF_INET6, port)) {
      continue;
    }
    given.insert(port);
    return static_cast<std::uint16_t>(port);
  }
  return 0;
}

// True when process `pid` has a listening TCP socket on `port` (on any address): the server that
// answers there is the one the test started, not another that held the port first.
inline bool listensOn(pid_t pid, unsigned port) {
  std::set<std::string> inodes;
  port_detail::forEachSocket(
      [&](unsigned local, const std::string& state, const std::string& inode) {
        if (local == port && state == "0A") inodes.insert("socket:[" + inode + "]");
        return false;
      });
  if (inodes.empty()) return false;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code ignored;
    if (inodes.count(std::filesystem::read_symlink(entry.path(), ignored).string())) return true;
  }
  return false;
}

}  // namespace sablenote::test
