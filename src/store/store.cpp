#include "store/store.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "secret/cipher.h"
#include "secret/identifier.h"
#include "secret/random.h"
#include "store/client.h"

namespace sablenote::store {

namespace asio = boost::asio;

namespace {

// A failure of the store itself (as opposed to the random source or the cipher): the caller
// answers that the service is unavailable for now.
Error unavailable(Error e) {
  e.kind = Error::Kind::kUnavailable;
  return e;
}

// The words after the sealed text in "set": none for no expiry, "ex" for a whole number of
// seconds, else "px" with whole milliseconds. A positive lifetime under one millisecond still
// expires: "px" 1 (the server refuses "px" 0).
void appendLifetime(std::vector<std::string>& args, std::chrono::nanoseconds expiration) {
  using namespace std::chrono;
  if (expiration <= nanoseconds::zero()) return;
  if (expiration >= 1s && expiration % 1s == nanoseconds::zero()) {
    args.push_back("ex");
    args.push_back(std::to_string(duration_cast<seconds>(expiration).count()));
    return;
  }
  args.push_back("px");
  args.push_back(
      std::to_string(std::max<std::int64_t>(1, duration_cast<milliseconds>(expiration).count())));
}

// A found message as the key set opened it (or did not).
Message openedMessage(secret::OpenedMessage opened) {
  return {.found = true,
          .text = std::move(opened.text),
          .openFailed = opened.key == secret::OpenedWith::kNone,
          .openedWithPrevious = opened.key == secret::OpenedWith::kPrevious};
}

// Reads `uid` with "get", leaving it stored, and opens what it finds. (The message page's read,
// which deletes, is takeMessage: pttl, getdel and wait in one write.)
asio::awaitable<Result<Message>> readMessage(std::string uid, secret::KeySnapshot keys,
                                             Client& redisSession, bool debugMode) {
  std::vector<std::string> args{"get", uid};
  auto reply = co_await redisSession.command(std::move(args));
  if (!reply) {
    log::print(reply.error());
    co_return unavailable(reply.error());
  }
  if (reply->kind == Reply::Kind::kNil) {
    if (debugMode) log::print(uid, "does not exist");
    co_return Message{};
  }
  if (reply->kind != Reply::Kind::kString) {
    Error unexpected{"redis: unexpected reply to get"};
    log::print(unexpected);
    co_return unavailable(std::move(unexpected));
  }
  // A text that opens is never empty: a creation refuses an empty text.
  co_return openedMessage(keys->open(reply->text));
}

// Stores a value that was taken but did not open back under `uid`, unless a value is stored there
// now, with the lifetime it had left: `pttl` milliseconds, or none when it had no expiry (-1).
// When the key was gone at the "pttl" (-2) and yet "getdel" found it, it was written in between and
// its lifetime is unknown: it is not put back. Logs one line on every outcome, without the
// identifier or the value.
asio::awaitable<void> putBack(std::string uid, std::string value, long long pttl,
                              Client& redisSession) {
  if (pttl != -1 && pttl <= 0) {
    log::print("a message that cannot be opened was not put back: its lifetime is over or unknown");
    co_return;
  }
  std::vector<std::string> args{"set", std::move(uid), std::move(value)};
  if (pttl > 0) {
    args.push_back("px");
    args.push_back(std::to_string(pttl));
  }
  args.push_back("nx");
  auto reply = co_await redisSession.command(std::move(args));
  if (!reply) {
    log::print("a message that cannot be opened was not put back:", reply.error());
  } else if (reply->kind == Reply::Kind::kNil) {
    log::print("a message that cannot be opened was not put back: a newer one holds its place");
  } else {
    log::print("a message that cannot be opened was put back");
  }
}

}  // namespace

std::shared_ptr<Client> initRedisDB(asio::any_io_executor executor, std::string redisHost,
                                    std::string redisPassword, std::int64_t redisPort,
                                    std::int64_t redisDB, std::size_t maxInFlight,
                                    metrics::LaneMetrics* metrics) {
  return std::make_shared<Client>(std::move(executor),
                                  ClientOptions{.host = std::move(redisHost),
                                                .port = redisPort,
                                                .password = std::move(redisPassword),
                                                .db = redisDB,
                                                .maxInFlight = maxInFlight,
                                                .metrics = metrics});
}

asio::awaitable<Result<std::string>> addMessage(std::string message, secret::KeySnapshot keys,
                                                Client& redisSession,
                                                std::chrono::nanoseconds expiration,
                                                bool debugMode) {
  // The identifier and the nonce come from one draw: one system call instead of two.
  std::array<std::uint8_t, secret::kIdentifierBytes + secret::kNonceSize> drawn;
  if (Status random = secret::secureRandom(drawn); !random) {
    log::print(random.error());
    co_return random.error();
  }
  std::array<std::uint8_t, secret::kIdentifierBytes> idBytes;
  std::copy_n(drawn.begin(), idBytes.size(), idBytes.begin());
  const std::string uid = secret::encodeIdentifier(idBytes);
  auto sealed = keys->seal(message, std::span<const std::uint8_t, secret::kNonceSize>(
                                        drawn.data() + idBytes.size(), secret::kNonceSize));
  if (!sealed) co_return sealed.error();  // the cipher has logged it

  std::vector<std::string> args{"set", uid, std::move(*sealed)};
  appendLifetime(args, expiration);
  // With replicas asked for, "wait" goes in the same write, and too few of them is a failure: the
  // message would be lost if this master failed now. The stored copy expires with its lifetime.
  auto reply = co_await redisSession.commandThenWait(std::move(args), WaitAfter::kAlways);
  if (!reply) {
    log::print(reply.error());
    co_return unavailable(reply.error());
  }
  if (const auto wanted = redisSession.waitReplicas();
      reply->replicas >= 0 && reply->replicas < wanted) {
    Error shortfall{"redis: message held by " + std::to_string(reply->replicas) + " of " +
                    std::to_string(wanted) + " replicas"};
    log::print(shortfall);
    co_return unavailable(std::move(shortfall));
  }
  if (debugMode) log::print(uid, "created");
  co_return uid;
}

asio::awaitable<Result<Message>> getMessage(std::string uid, secret::KeySnapshot keys,
                                            Client& redisSession, bool debugMode) {
  return readMessage(std::move(uid), std::move(keys), redisSession, debugMode);
}

asio::awaitable<Result<Message>> takeMessage(std::string uid, secret::KeySnapshot keys,
                                             Client& redisSession, bool debugMode) {
  // The lifetime is read just before the value is taken, in the same write: should the value not
  // open, it goes back with what was left of its lifetime. Only the "getdel" decides who takes
  // the message: of two readers, the one that finds nil has found nothing. With replicas asked
  // for, "wait" follows in the same write; the text is shown whatever their count.
  const long long wanted = redisSession.waitReplicas();
  std::vector<std::vector<std::string>> commands;
  commands.push_back({"pttl", uid});
  commands.push_back({"getdel", uid});
  if (wanted > 0) commands.push_back({"wait", std::to_string(wanted), "1000"});
  auto replies = co_await redisSession.pipeline(std::move(commands));
  if (!replies) {
    log::print(replies.error());
    co_return unavailable(replies.error());
  }
  const Reply& lifetime = (*replies)[0];
  Reply& value = (*replies)[1];
  if (wanted > 0 && replies->size() > 2 && (*replies)[2].integer < wanted) {
    log::print("redis: delete held by", (*replies)[2].integer, "of", wanted, "replicas");
  }
  if (value.kind == Reply::Kind::kNil) {
    if (debugMode) log::print(uid, "does not exist");
    co_return Message{};
  }
  if (value.kind != Reply::Kind::kString || lifetime.kind != Reply::Kind::kInteger) {
    Error unexpected{"redis: unexpected reply to getdel"};
    log::print(unexpected);
    co_return unavailable(std::move(unexpected));
  }
  Message message = openedMessage(keys->open(value.text));
  if (message.openFailed)
    co_await putBack(std::move(uid), std::move(value.text), lifetime.integer, redisSession);
  co_return message;
}

}  // namespace sablenote::store
