// Helpers for the secret subsystem's tests: the log lines a call writes, and a child process in
// which the kernel's random source fails.
#pragma once

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/result.h"

namespace sablenote::secret::testing {

// The log lines that `body` writes to standard error, each without its date-and-time prefix (a
// line without the prefix is kept whole, so that a test comparing texts shows it).
template <class Body>
std::vector<std::string> logLinesOf(Body&& body) {
  ::testing::internal::CaptureStderr();
  body();
  std::istringstream captured(::testing::internal::GetCapturedStderr());
  static const std::regex prefixed(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> lines;
  for (std::string line; std::getline(captured, line);) {
    std::smatch m;
    lines.push_back(std::regex_match(line, m, prefixed) ? m[1].str() : line);
  }
  return lines;
}

// Runs `body` in a forked child in which getrandom(2) fails with EIO, and returns the child's
// exit status (body's result; 100 + errno when the filter cannot be installed, 99 when the child
// died). `body` must not use GoogleTest assertions: it reports through its result.
template <class Body>
int exitStatusWithFailingRandom(Body&& body) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture constant for this target"
#endif
  const pid_t pid = ::fork();
  if (pid == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(100 + errno);
    }
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 99;
  return WEXITSTATUS(status);
}

// The child's result for an operation run with a failing random source: 0 when it failed with
// the random source's error, 1 when it succeeded, 2 when it failed otherwise.
template <class T>
int failedWithRandomError(const Result<T>& result) {
  if (result.ok()) return 1;
  return result.error().text == "getrandom: input/output error" ? 0 : 2;
}

}  // namespace sablenote::secret::testing
