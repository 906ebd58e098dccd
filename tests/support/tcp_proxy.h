// TcpProxy: a loopback TCP proxy to a local port, for tests that watch or break what a client
// sends to its server. It records what each client connection sends, chunk by chunk as read; once
// armed, it loses the answer to the next request that holds a marker: the request reaches the
// server, and then the connection is closed (kClose) or the answer held back for good (kStall).
// Its threads end with it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sablenote::test {

class TcpProxy {
 public:
  enum class Mode { kClose, kStall };

  explicit TcpProxy(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t length = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ::close(listener_);
      throw std::runtime_error("proxy: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpProxy() {
    stop_ = true;
    acceptor_.join();
    for (auto& pipe : pipes_) pipe.join();
    ::close(listener_);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }

  // For each connection, in order of arrival: the chunks that the client sent.
  std::vector<std::vector<std::string>> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::string allReceived() const {
    std::string all;
    for (const auto& connection : received())
      for (const auto& chunk : connection) all += chunk;
    return all;
  }

  // The answer to the next request (a chunk) that holds `marker` is lost, as `mode` says.
  void arm(std::string marker, Mode mode) {
    std::lock_guard lock(mutex_);
    marker_ = std::move(marker);
    mode_ = mode;
    armed_ = true;
  }
  // Whether an armed answer was lost.
  bool lost() const { return lost_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }

  void acceptLoop() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        index = received_.size();
        received_.emplace_back();
      }
      pipes_.emplace_back([this, client, server, index] { pipe(client, server, index); });
    }
  }

  // Whether the chunk `sent` is the armed request: then it disarms.
  bool takesArmed(std::string_view sent) {
    std::lock_guard lock(mutex_);
    if (!armed_ || sent.find(marker_) == std::string_view::npos) return false;
    armed_ = false;
    return true;
  }

  void pipe(int client, int server, std::size_t index) {
    using namespace std::chrono_literals;
    std::vector<char> buffer(1 << 16);
    bool losing = false;  // this connection's next answer is lost
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents) {
        ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        const std::string_view sent(buffer.data(), static_cast<std::size_t>(n));
        {
          std::lock_guard lock(mutex_);
          received_[index].emplace_back(sent);
        }
        losing = losing || takesArmed(sent);
        if (::send(server, buffer.data(), n, MSG_NOSIGNAL) != n) break;
      }
      if (fds[1].revents) {
        ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (losing) {
          lost_ = true;
          if (mode_ == Mode::kClose) break;
          // Stalled: the answer never comes; the client gives up on its own.
          while (!stop_) std::this_thread::sleep_for(20ms);
          break;
        }
        if (::send(client, buffer.data(), n, MSG_NOSIGNAL) != n) break;
      }
    }
    ::close(client);
    ::close(server);
  }

  const std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> lost_ = false;
  std::thread acceptor_;
  std::vector<std::thread> pipes_;  // touched by the acceptor thread, then by the destructor
  mutable std::mutex mutex_;        // guards what follows
  std::vector<std::vector<std::string>> received_;
  bool armed_ = false;
  std::string marker_;
  Mode mode_ = Mode::kClose;
};

}  // namespace sablenote::test
