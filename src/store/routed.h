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

// Sending these twice does no harm: a reply lost on the way may be asked for again. A "getdel"
// whose reply was lost may have run, and its message is then gone: it is never sent again.
inline bool repeatable(const std::vector<std::string>& args) {
  return !args.empty() && args.front() != "getdel";
}

// A failure of the client's own making (not a server's error reply) that may be tried again: not
// a pool timeout, which would only queue again, and not a deadline, which would double the wait.
inline bool brokenConnection(const Error& error) {
  const std::string& text = error.text;
  return text.starts_with("redis: ") && text != "redis: connection pool timeout" &&
         !text.ends_with("deadline passed");
}

// `send(args, when)` sends one command and gives its Result<WaitedReply>.
template <class Send>
boost::asio::awaitable<Result<std::vector<Reply>>> sendInTurn(
    std::vector<std::vector<std::string>> commands, Send send) {
  std::vector<Reply> replies;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const bool waited =
        i + 1 < commands.size() && !commands[i + 1].empty() && commands[i + 1].front() == "wait";
    WaitAfter when = WaitAfter::kNever;
    if (waited) when = WaitAfter::kAlways;
    Result<WaitedReply> sent = co_await send(std::move(commands[i]), when);
    if (!sent) co_return sent.error();
    if (sent->reply.kind == Reply::Kind::kError) co_return Error{sent->reply.text};
    replies.push_back(std::move(sent->reply));
    if (waited) {
      Reply count;
      count.kind = Reply::Kind::kInteger;
      count.integer = sent->replicas;
      replies.push_back(std::move(count));
      ++i;
    }
  }
  co_return replies;
}

}  // namespace sablenote::store
