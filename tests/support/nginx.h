// Nginx: a private nginx on a free loopback port, in front of the service, for tests.
//
// start() writes a configuration from the `server` block's body that the test gives (with its
// listen line and temporary paths filled in), starts /usr/sbin/nginx in the foreground in a
// temporary folder of its own and waits, bounded, until the port answers. stop() (and the
// destructor) ends it by its PID. The folder is readable by all: when the tests run as root, the
// workers run as another user and read the files that the configuration names from there.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/free_port.h"
#include "support/http_client.h"
#include "support/process.h"

namespace sablenote::test {

class Nginx {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  Nginx() { ::chmod(dir_.path().c_str(), 0755); }

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Writes `content` to `name` in the folder, readable by the workers; its path.
  std::string writeFile(const std::string& name, const std::string& content) const {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), 0644);
    return path.string();
  }

  // Starts nginx with `serverBody` inside its one server block. False when it does not answer
  // within 10 s.
  bool start(const std::string& serverBody) {
    const std::string d = dir_.path().string();
    const std::string conf =
        writeFile("nginx.conf", "worker_processes 1; pid " + d + "/nginx.pid; error_log " + d +
                                    "/error.log;\n"
                                    "events { worker_connections 64; }\n"
                                    "http { access_log off;\n"
                                    "  client_body_temp_path " +
                                    d + "/body; proxy_temp_path " + d +
                                    "/proxy;\n"
                                    "  fastcgi_temp_path " +
                                    d + "/fastcgi; uwsgi_temp_path " + d +
                                    "/uwsgi;\n"
                                    "  scgi_temp_path " +
                                    d +
                                    "/scgi;\n"
                                    "  server { listen 127.0.0.1:" +
                                    std::to_string(port_) + ";\n" + serverBody +
                                    "\n  }\n"
                                    "}\n");
    process_.emplace(std::vector<std::string>{kBinary, "-c", conf, "-p", d, "-e", d + "/error.log",
                                              "-g", "daemon off;"},
                     dir_.path(), std::map<std::string, std::string>{});
    for (int i = 0; i < 200; ++i) {
      if (HttpConnection(port_).connected()) return true;
      if (process_->waitExit(std::chrono::milliseconds(0))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The error log, for a failure's message.
  std::string errorLog() const { return readFile(dir_.path() / "error.log"); }

 private:
  TempDir dir_;
  int port_ = freePort();
  std::optional<Process> process_;
};

}  // namespace sablenote::test
