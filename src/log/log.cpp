/*
 * Writes log lines through one spdlog logger on standard error, made at first use; line() is the
 * way in for the other functions here, and fatalLine() adds the exit.
 */
#include "log/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>

#include "common/escape.h"

namespace sablenote::log {
namespace {

// One logger for the process; spdlog's _mt sink serialises whole lines between threads.
spdlog::logger& logger() {
  static spdlog::logger* instance = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto* l = new spdlog::logger("sablenote", std::move(sink));  // lives until exit, by design
    l->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *instance;
}

}  // namespace

void line(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (needsNoEscape(text, Keep::kUtf8)) {
    // The text goes in as an argument, not as the format, so braces in it, as in "{id}", are
    // printed as they stand.
    logger().info("{}", text);
    return;
  }
  std::string escaped;
  appendEscaped(escaped, text, Keep::kUtf8);
  logger().info("{}", escaped);
}

void fatalLine(std::string_view text) {
  line(text);
  std::exit(1);
}

void ExitOnException::operator()(std::exception_ptr failure) const {
  // A coroutine that returned normally hands over a null pointer, which std::rethrow_exception
  // must not get.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    fatal(what + ":", e.what());
  } catch (...) {
    fatal(what + ": unknown exception");
  }
}

}  // namespace sablenote::log
