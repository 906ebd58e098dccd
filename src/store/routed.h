// What the modes that pick their server per command (cluster, sentinel) share, inside the store
// library only: the retry rule and the pipeline sent one command at a time.
//
// sendInTurn: a "wait" command is not sent as such: the command before it goes with
// WaitAfter::kAlways, on its own connection, and the replica count stands as the wait's reply. The
// first failure, or the first error reply, ends the whole; the commands after it are not sent.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/client.h"
#include "store/command.h"

namespace sablenote::store {

struct Address {
  std::string host;
  std::int64_t port = 0;
};

// "host:port" split at its last colon; nothing when there is no decimal port after it.
inline std::optional<Address> splitAddress(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(colon + 1);
  std::int64_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return Address{std::string(text.substr(0, colon)), port};
}

// A fetch (the slot map, the master's address) that other commands may join: they wait on `done`,
// cancelled once `status` is set.
struct Joinable {
  explicit Joinable(const boost::asio::any_io_executor& executor) : done(executor) {
    done.expires_at(std::chrono::steady_clock::time_point::max());
  }
  boost::asio::steady_timer done;
  Status status = Ok{};
};

// A try that failed before anything was sent: its command certainly did not run. `Attempt` is
// Client::Attempt, named by the routed clients that may use it.
template <class Attempt>
Attempt notSent(Error failure) {
  return Attempt{std::move(failure), true};
}

// Whether a command that failed may be tried again: when it certainly did not run, or when it
// may run twice and its connection broke or could not be made. Never after a pool timeout, which
// would only queue again, nor after a deadline, which would wait past it.
inline bool mayRetry(const Error& failure, bool notRun, const std::vector<std::string>& args) {
  if (failure.cause == Error::Cause::kPoolTimeout || failure.cause == Error::Cause::kDeadline)
    return false;
  if (notRun) return true;
  return traitsOf(args).repeatable &&
         (failure.cause == Error::Cause::kBroken || failure.cause == Error::Cause::kUnreachable);
}

// `send(args, when)` sends one command and gives its Client::Attempt. The first failure, or the
// first error reply, ends the whole: the commands after it are not sent.
template <class Send>
boost::asio::awaitable<std::vector<Outcome>> sendInTurn(
    std::vector<std::vector<std::string>> commands, Send send) {
  std::vector<Outcome> outcomes(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const bool waited =
        i + 1 < commands.size() && !commands[i + 1].empty() && commands[i + 1].front() == "wait";
    auto tried =
        co_await send(std::move(commands[i]), waited ? WaitAfter::kAlways : WaitAfter::kNever);
    if (!tried.result) {
      const Error& failure = tried.result.error();
      if (failure.cause == Error::Cause::kReply) {
        outcomes[i].kind = Outcome::Kind::kReplied;
        outcomes[i].reply.kind = Reply::Kind::kError;
        outcomes[i].reply.text = failure.text;
      } else {
        outcomes[i].kind = tried.notRun ? Outcome::Kind::kNotSent : Outcome::Kind::kMayHaveRun;
      }
      for (std::size_t j = i; j < outcomes.size(); ++j) outcomes[j].error = failure;
      break;
    }
    outcomes[i].kind = Outcome::Kind::kReplied;
    outcomes[i].reply = std::move(tried.result->reply);
    if (waited) {
      ++i;
      outcomes[i].kind = Outcome::Kind::kReplied;
      outcomes[i].reply.kind = Reply::Kind::kInteger;
      outcomes[i].reply.integer = tried.result->replicas;
    }
  }
  co_return outcomes;
}

}  // namespace sablenote::store
