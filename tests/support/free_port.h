// freePort(): a TCP port on 127.0.0.1 that was free a moment ago, drawn at random below the
// kernel's ephemeral range. Ports in that range are what the kernel hands to outgoing connections
// (the service's own to Redis, say), so one of them could take a port drawn there between the
// draw and the bind of the server it was drawn for. Another process may still take it first;
// tests accept that small race. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace sablenote::test {

// Whether a listener could bind 127.0.0.1:`port` now.
inline bool portIsFree(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// The port, or 0 when none was found free in a bounded number of draws.
inline std::uint16_t freePort() {
  constexpr unsigned kLowest = 10000;  // below: the well-known services' neighbourhood
  constexpr int kDraws = 200;
  unsigned ephemeralLow = 32768;  // the kernel's default, should its setting be unreadable
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  if (ephemeralLow <= kLowest + 1000) ephemeralLow = 32768;
  static thread_local std::mt19937 draw{std::random_device{}()};
  std::uniform_int_distribution<unsigned> ports(kLowest, ephemeralLow - 1);
  for (int i = 0; i < kDraws; ++i) {
    const auto port = static_cast<std::uint16_t>(ports(draw));
    if (portIsFree(port)) return port;
  }
  return 0;
}

}  // namespace sablenote::test
