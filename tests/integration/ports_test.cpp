// The test harness's ports: drawn where no outgoing connection can hold them, and a server whose
// port another process took between the draw and its start is started again on another one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "support/free_port.h"
#include "support/redis_server.h"
#include "support/service.h"

namespace sablenote::test {
namespace {

// A listening socket on 0.0.0.0:`port`, as another process's server would hold it.
class Holder {
 public:
  explicit Holder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    held_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  ~Holder() { ::close(fd_); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

TEST(Ports, AreDistinctBelowTheEphemeralRangeAndNotInUse) {
  unsigned low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  ASSERT_GT(low, 10000u);
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 50; ++i) {
    const std::uint16_t port = freePort();
    EXPECT_GE(port, 10000u);
    EXPECT_LT(port, low);
    EXPECT_TRUE(seen.insert(port).second) << port << " given twice";
  }
  // A port this process listens on is seen as used, and as its own.
  const std::uint16_t port = freePort();
  Holder holder(port);
  ASSERT_TRUE(holder.held());
  EXPECT_TRUE(port_detail::inUse(port));
  EXPECT_TRUE(listensOn(::getpid(), port));
  EXPECT_FALSE(listensOn(::getpid(), freePort()));
}

TEST(Ports, ARedisServerWhosePortWasTakenStartsOnAnother) {
  RedisServer redis;
  const std::uint16_t drawn = redis.port();
  Holder holder(drawn);  // taken after the draw, before the start
  ASSERT_TRUE(holder.held());
  ASSERT_TRUE(redis.start());
  EXPECT_NE(redis.port(), drawn);
  EXPECT_EQ(redisCli(redis.port(), "ping"), "PONG");
}

TEST(Ports, TheServiceWhosePortWasTakenStartsOnAnother) {
  const int drawn = freePort();
  Holder holder(static_cast<std::uint16_t>(drawn));
  ASSERT_TRUE(holder.held());
  TempDir dir;
  std::map<std::string, std::string> env{{"APP_PORT", std::to_string(drawn)}};
  std::optional<Process> service;
  ASSERT_TRUE(startService(service, dir.path(), env));
  const int port = std::stoi(env.at("APP_PORT"));
  EXPECT_NE(port, drawn);
  EXPECT_TRUE(listensOn(service->pid(), port));
  EXPECT_EQ(get(port, "/healthz").status, 200u);
}

}  // namespace
}  // namespace sablenote::test
