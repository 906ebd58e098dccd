// RedisServer: a private, throwaway redis-server on a free loopback port, for tests.
//
// start() launches /usr/bin/redis-server (no persistence, bound to 127.0.0.1) and waits, bounded,
// until it answers PING; stop() ends it by its PID (SIGTERM, then SIGKILL after a bounded wait).
// It can be stopped and started again on the same port and in the same working folder: a
// temporary folder of its own (unless the arguments name a "--dir"), where whatever the server
// writes goes (a replica's copy of its master's data, say), never the test's working directory.
// The destructor stops it and removes that folder. Not thread-safe.
//
// Should its first start fail because another process took its port since it was drawn, it
// starts again on another port (port() tells which). redisCli() runs one command on any port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"

namespace sablenote::test {

// What `redis-cli -h 127.0.0.1 -p <port> <args>` printed (standard output and error), without the
// final newlines; bounded to 20 s.
inline std::string redisCli(std::uint16_t port, const std::string& args) {
  const std::string command =
      "timeout 20 redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " " + args + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class RedisServer {
 public:
  static constexpr const char* kBinary = "/usr/bin/redis-server";
  static constexpr auto kStartTimeout = std::chrono::seconds(10);
  static constexpr auto kStopTimeout = std::chrono::seconds(5);

  // `extraArgs` are added to the command line, e.g. {"--requirepass", "secret"}; `configFile`,
  // when given, comes first (as a sentinel's must).
  explicit RedisServer(std::vector<std::string> extraArgs = {}, std::string configFile = {})
      : extraArgs_(std::move(extraArgs)), configFile_(std::move(configFile)), port_(freePort()) {
    if (namesDir()) return;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "sablenote-redis-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) ownDir_ = pattern;
  }
  ~RedisServer() {
    stop();
    std::error_code ignored;
    if (!ownDir_.empty()) std::filesystem::remove_all(ownDir_, ignored);
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool running() const { return pid_ > 0; }

  // Starts the server and waits until it answers. False when it does not answer in time, or when
  // it has no folder of its own to work in. A first start whose server ends at once (its port was
  // taken) is tried again on another port, kStartTries times at most; a later one is not, since
  // its clients know the port.
  bool start() {
    if (pid_ > 0) return true;
    if (ownDir_.empty() && !namesDir()) return false;
    for (int attempt = 1;; ++attempt) {
      switch (launch()) {
        case Launch::kUp:
          started_ = true;
          return true;
        case Launch::kTimedOut:
          return false;
        case Launch::kEnded:
          if (started_ || attempt >= kStartTries) return false;
          port_ = freePort();
          break;
      }
    }
  }

  // Ends the server by its PID and reaps it; bounded in time.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!reap(kStopTimeout)) {
      ::kill(pid_, SIGKILL);
      reap(kStopTimeout);
    }
    pid_ = -1;
  }

 private:
  static constexpr int kStartTries = 3;
  enum class Launch { kUp, kEnded, kTimedOut };

  // Runs the server on port_ and waits until it listens there and answers.
  Launch launch() {
    std::vector<std::string> args{
        kBinary,        "--port", std::to_string(port_), "--bind", "127.0.0.1",  "--save", "",
        "--appendonly", "no",     "--daemonize",         "no",     "--loglevel", "warning"};
    if (!configFile_.empty()) args.insert(args.begin() + 1, configFile_);
    if (!ownDir_.empty()) args.insert(args.end(), {"--dir", ownDir_});
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) return Launch::kTimedOut;
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
      }
      ::close_range(3, ~0U, 0);  // the test's own sockets stay its own (see Process)
      ::execv(kBinary, argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Listening first: whatever answers is this server, not one that held the port before.
      if (listensOn(pid_, port_) && answers()) return Launch::kUp;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it ended (port taken?)
        pid_ = -1;
        return Launch::kEnded;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return Launch::kTimedOut;
  }

  bool namesDir() const {
    return std::find(extraArgs_.begin(), extraArgs_.end(), "--dir") != extraArgs_.end();
  }

  // True when something on the port answers an inline PING with a RESP reply (an error reply to
  // an unauthenticated PING counts: the server is up).
  bool answers() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    bool up = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
      char reply[64];
      ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      up = n > 0 && (reply[0] == '+' || reply[0] == '-');
    }
    ::close(fd);
    return up;
  }

  bool reap(std::chrono::steady_clock::duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || done < 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::vector<std::string> extraArgs_;
  std::string configFile_;
  std::string ownDir_;  // empty when the arguments name the folder
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool started_ = false;  // it answered once: its port is known to its clients
};

}  // namespace sablenote::test
