#include "store/store.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "secret/cipher.h"
#include "secret/identifier.h"
#include "secret/random.h"
#include "store/client.h"
#include "store/connection.h"
#include "store/scripts.h"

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

Error overRate() {
  return Error{.text = "a creation over its rate",
               .kind = Error::Kind::kRefused,
               .cause = Error::Cause::kOther};
}

// The count of a creation against `rate`, on its own ("incr" and "pexpire" in one write): where
// no script may name both the count and the message (cluster mode).
asio::awaitable<Result<long long>> countFirst(const RateCount& rate, Client& redisSession,
                                              Clock::time_point deadline) {
  std::vector<std::vector<std::string>> commands{
      {"incr", rate.key}, {"pexpire", rate.key, std::to_string(rate.window.count())}};
  const std::vector<Outcome> outcomes =
      co_await redisSession.pipeline(std::move(commands), deadline);
  const Outcome& counted = outcomes.front();
  if (counted.kind != Outcome::Kind::kReplied) co_return unavailable(counted.error);
  if (counted.reply.kind != Reply::Kind::kInteger) {
    co_return unavailable(Error{"redis: unexpected reply to incr"});
  }
  // The count stands without its expiry: its key names a window that will not come again, and
  // the next count in this one sets the expiry anew.
  if (outcomes.back().kind != Outcome::Kind::kReplied) {
    log::print("a rate count's expiry was not set:", outcomes.back().error);
  }
  co_return counted.reply.integer;
}

// A found message as the key set opened it (or did not).
Message openedMessage(secret::OpenedMessage opened) {
  return {.found = true,
          .text = std::move(opened.text),
          .openFailed = opened.key == secret::OpenedWith::kNone,
          .openedWithPrevious = opened.key == secret::OpenedWith::kPrevious};
}

// Reads `uid` with "get", leaving it stored, and opens what it finds. (The message page's read,
// which deletes, is takeMessage: its script, then "wait", in one write.)
asio::awaitable<Result<Message>> readMessage(std::string uid, secret::KeySnapshot keys,
                                             Client& redisSession, bool debugMode,
                                             Clock::time_point deadline) {
  std::vector<std::string> args{"get", uid};
  auto reply = co_await redisSession.command(std::move(args), deadline);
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

namespace {

// The failure of one command of a pipeline, logged; none when it replied without an error.
std::optional<Error> failureOf(const Outcome& outcome) {
  if (outcome.kind != Outcome::Kind::kReplied) {
    log::print(outcome.error);
    return unavailable(outcome.error);
  }
  if (outcome.reply.kind == Reply::Kind::kError) {
    log::print(outcome.reply.text);
    return unavailable(Error{outcome.reply.text});
  }
  return std::nullopt;
}

Error unexpectedReply(std::string_view to) {
  Error unexpected{"redis: unexpected reply to " + std::string(to)};
  log::print(unexpected);
  return unavailable(std::move(unexpected));
}

// Seals `message` and stores it under a new identifier; with a marker, the marker goes first in
// the same write (see addProtectedMessage).
asio::awaitable<Result<std::string>> storeMessage(std::string message,
                                                  std::optional<std::string> marker,
                                                  secret::KeySnapshot keys, Client& redisSession,
                                                  std::chrono::nanoseconds expiration,
                                                  bool debugMode, Clock::time_point deadline,
                                                  const RateCount* rate) {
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
  std::string().swap(message);            // not held while the sealed value travels

  if (rate && redisSession.clustered()) {
    auto count = co_await countFirst(*rate, redisSession, deadline);
    if (!count) {
      log::print(count.error());
      co_return count.error();
    }
    if (*count > rate->limit) co_return overRate();
    rate = nullptr;  // counted
  }
  std::vector<std::string> args;
  if (rate) {
    args = {"eval",
            std::string(kCountAndSetScript),
            "2",
            rate->key,
            uid,
            std::to_string(rate->limit),
            std::to_string(rate->window.count())};
  } else {
    args = {"set", uid};
  }
  args.push_back(std::move(*sealed));
  appendLifetime(args, expiration);
  if (marker) {
    // The marker first: should it fail, the value is not sent (pipeline), and a reader never
    // finds the value without it.
    std::vector<std::string> markerArgs{"set", markerKey(uid), std::move(*marker)};
    appendLifetime(markerArgs, expiration > std::chrono::nanoseconds::zero()
                                   ? expiration + kMarkerExtraLife
                                   : expiration);
    std::vector<std::vector<std::string>> commands;
    commands.push_back(std::move(markerArgs));
    commands.push_back(std::move(args));
    // With replicas asked for, "wait" follows in the same write, as for any message.
    const long long wanted = redisSession.waitReplicas();
    if (wanted > 0) commands.push_back({"wait", std::to_string(wanted), "1000"});
    std::vector<Outcome> outcomes = co_await redisSession.pipeline(std::move(commands), deadline);
    for (const Outcome& outcome : outcomes) {
      if (auto failure = failureOf(outcome)) co_return *failure;
    }
    if (rate && outcomes[1].reply.kind != Reply::Kind::kInteger) {
      co_return unexpectedReply("a counted creation");
    }
    if (rate && outcomes[1].reply.integer > rate->limit) {
      // Nothing was stored but the marker, which goes too.
      std::vector<std::string> drop{"del", markerKey(uid)};
      auto dropped = co_await redisSession.command(std::move(drop), deadline);
      if (!dropped) {
        log::print("redis: the marker of a creation over its rate stays until it expires:",
                   dropped.error());
      }
      co_return overRate();
    }
    if (wanted > 0 &&
        (outcomes[2].reply.kind != Reply::Kind::kInteger || outcomes[2].reply.integer < wanted)) {
      Error shortfall{"redis: message held by fewer than " + std::to_string(wanted) + " replicas"};
      log::print(shortfall);
      co_return unavailable(std::move(shortfall));
    }
    if (debugMode) log::print(uid, "created");
    co_return uid;
  }
  // With replicas asked for, "wait" goes in the same write, and too few of them is a failure: the
  // message would be lost if this master failed now. The stored copy expires with its lifetime.
  auto reply = co_await redisSession.commandThenWait(std::move(args), WaitAfter::kAlways, deadline);
  if (!reply) {
    log::print(reply.error());
    co_return unavailable(reply.error());
  }
  if (rate && reply->reply.kind != Reply::Kind::kInteger) {
    co_return unexpectedReply("a counted creation");
  }
  if (rate && reply->reply.integer > rate->limit) co_return overRate();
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

}  // namespace

asio::awaitable<Result<std::string>> addMessage(std::string message, secret::KeySnapshot keys,
                                                Client& redisSession,
                                                std::chrono::nanoseconds expiration, bool debugMode,
                                                Clock::time_point deadline, const RateCount* rate) {
  return storeMessage(std::move(message), std::nullopt, std::move(keys), redisSession, expiration,
                      debugMode, deadline, rate);
}

namespace {

// "{<uid>}<suffix>": a key in the slot of the message `uid`.
std::string keyBeside(std::string_view uid, std::string_view suffix) {
  std::string key;
  key.reserve(uid.size() + suffix.size() + 2);
  key.append(1, '{').append(uid).append(1, '}').append(suffix);
  return key;
}

}  // namespace

std::string markerKey(std::string_view uid) { return keyBeside(uid, ":pass"); }
std::string triesKey(std::string_view uid) { return keyBeside(uid, ":tries"); }

asio::awaitable<Result<std::string>> addProtectedMessage(
    std::string innerSealed, std::string marker, secret::KeySnapshot keys, Client& redisSession,
    std::chrono::nanoseconds expiration, bool debugMode, Clock::time_point deadline,
    const RateCount* rate) {
  return storeMessage(std::move(innerSealed), std::move(marker), std::move(keys), redisSession,
                      expiration, debugMode, deadline, rate);
}

asio::awaitable<Result<Presence>> lookUpMessage(std::string uid, Client& redisSession,
                                                bool debugMode, Clock::time_point deadline) {
  std::vector<std::vector<std::string>> commands;
  commands.push_back({"exists", uid});
  commands.push_back({"get", markerKey(uid)});
  std::vector<Outcome> outcomes = co_await redisSession.pipeline(std::move(commands), deadline);
  for (const Outcome& outcome : outcomes) {
    if (auto failure = failureOf(outcome)) co_return *failure;
  }
  const Reply& exists = outcomes[0].reply;
  const Reply& marker = outcomes[1].reply;
  if (exists.kind != Reply::Kind::kInteger) co_return unexpectedReply("exists");
  if (marker.kind != Reply::Kind::kNil && marker.kind != Reply::Kind::kString) {
    co_return unexpectedReply("get");
  }
  Presence presence{.found = exists.integer > 0, .marker = std::nullopt};
  if (!presence.found) {
    if (debugMode) log::print(uid, "does not exist");
  } else if (marker.kind == Reply::Kind::kString) {
    presence.marker = marker.text;
  }
  co_return presence;
}

asio::awaitable<Result<long long>> countWrongAnswer(std::string uid, Client& redisSession,
                                                    Clock::time_point deadline) {
  std::vector<std::vector<std::string>> commands;
  commands.push_back({"pttl", uid});
  commands.push_back({"incr", triesKey(uid)});
  std::vector<Outcome> outcomes = co_await redisSession.pipeline(std::move(commands), deadline);
  for (const Outcome& outcome : outcomes) {
    if (auto failure = failureOf(outcome)) co_return *failure;
  }
  const Reply& lifetime = outcomes[0].reply;
  const Reply& count = outcomes[1].reply;
  if (lifetime.kind != Reply::Kind::kInteger || count.kind != Reply::Kind::kInteger) {
    co_return unexpectedReply("incr");
  }
  // The count goes with the message; a message without a lifetime keeps its count as long.
  if (lifetime.integer > 0) {
    std::vector<std::string> args{"pexpire", triesKey(uid), std::to_string(lifetime.integer)};
    auto expired = co_await redisSession.command(std::move(args), deadline);
    if (!expired) log::print("a wrong answer's count keeps no lifetime:", expired.error());
  }
  co_return count.integer;
}

asio::awaitable<Status> destroyMessage(std::string uid, Client& redisSession,
                                       Clock::time_point deadline) {
  std::vector<std::string> args{"del", uid, markerKey(uid), triesKey(uid)};
  auto reply = co_await redisSession.command(std::move(args), deadline);
  if (!reply) {
    log::print(reply.error());
    co_return unavailable(reply.error());
  }
  co_return Ok{};
}

asio::awaitable<Result<Message>> getMessage(std::string uid, secret::KeySnapshot keys,
                                            Client& redisSession, bool debugMode,
                                            Clock::time_point deadline) {
  return readMessage(std::move(uid), std::move(keys), redisSession, debugMode, deadline);
}

asio::awaitable<Result<bool>> hasMessage(std::string uid, Client& redisSession, bool debugMode,
                                         Clock::time_point deadline) {
  std::vector<std::string> args{"exists", std::move(uid)};
  auto reply = co_await redisSession.command(args, deadline);
  if (!reply) {
    log::print(reply.error());
    co_return unavailable(reply.error());
  }
  if (reply->kind != Reply::Kind::kInteger) {
    co_return unexpectedReply("exists");
  }
  if (reply->integer == 0 && debugMode) log::print(args[1], "does not exist");
  co_return reply->integer > 0;
}

namespace {

// The lifetime that the take's "pttl" answered, as a put-back needs it: none for no expiry (-1);
// the fallback when it is unknown (-3: the "pttl" failed, an ACL that denies it say).
std::optional<std::chrono::milliseconds> lifetimeLeft(const Reply& pttl,
                                                      std::chrono::milliseconds unknown) {
  if (pttl.kind == Reply::Kind::kInteger && pttl.integer == -1) return std::nullopt;
  if (pttl.kind != Reply::Kind::kInteger || pttl.integer <= 0) {
    log::print("redis: the lifetime of a taken message is unknown; should it go back, it gets",
               unknown.count(), "ms");
    return unknown;
  }
  return std::chrono::milliseconds(pttl.integer);
}

// The take itself, however long its "getdel"'s reply takes once written.
asio::awaitable<Result<Taken>> takeNow(std::string uid, secret::KeySnapshot keys,
                                       Client& redisSession, bool debugMode,
                                       Clock::time_point deadline,
                                       std::chrono::milliseconds unknownLifetime,
                                       std::size_t room) {
  // One step learns the size, reads the lifetime left and takes the value (kTakeScript): should
  // the text not reach its reader, it goes back with what was left of its lifetime. With replicas
  // asked for, "wait" follows in the same write; the text is shown whatever their count.
  const long long wanted = redisSession.waitReplicas();
  std::vector<std::vector<std::string>> commands;
  commands.push_back({"eval", std::string(kTakeScript), "1", uid, std::to_string(room)});
  if (wanted > 0) commands.push_back({"wait", std::to_string(wanted), "1000"});
  const auto takenAt = Clock::now();
  std::vector<Outcome> outcomes = co_await redisSession.pipeline(std::move(commands), deadline);
  // Whatever became of the "pttl" in it or the "wait" after it, a value that the take returned is
  // shown or put back.
  Outcome& taken = outcomes[0];
  if (taken.kind != Outcome::Kind::kReplied) {
    if (taken.kind == Outcome::Kind::kMayHaveRun) {
      log::print(taken.error, "(a message may have been taken and lost)");
    } else {
      log::print(taken.error);
    }
    co_return unavailable(taken.error);
  }
  if (taken.reply.kind == Reply::Kind::kError) {
    log::print(taken.reply.text);
    co_return unavailable(Error{taken.reply.text});
  }
  if (wanted > 0) {
    const Outcome& waited = outcomes[1];
    if (waited.kind != Outcome::Kind::kReplied) {
      log::print("redis: delete held by an unknown count of", wanted, "replicas:", waited.error);
    } else if (waited.reply.kind != Reply::Kind::kInteger || waited.reply.integer < wanted) {
      log::print("redis: delete held by",
                 waited.reply.kind == Reply::Kind::kInteger ? waited.reply.integer : 0, "of",
                 wanted, "replicas");
    }
  }
  if (taken.reply.kind == Reply::Kind::kNil) {
    if (debugMode) log::print(uid, "does not exist");
    co_return Taken{};
  }
  if (taken.reply.kind == Reply::Kind::kInteger && taken.reply.integer > 0) {
    co_return Taken{.found = true, .needsRoom = static_cast<std::size_t>(taken.reply.integer)};
  }
  std::vector<Reply>& parts = taken.reply.elements;
  if (taken.reply.kind != Reply::Kind::kArray || parts.size() != 2 ||
      parts[1].kind != Reply::Kind::kString) {
    co_return unexpectedReply("take");
  }
  Reply& value = parts[1];
  secret::OpenedMessage opened = keys->open(value.text);
  Taken result{
      .found = true,
      .text = std::move(opened.text),
      .openFailed = opened.key == secret::OpenedWith::kNone,
      .openedWithPrevious = opened.key == secret::OpenedWith::kPrevious,
      .ticket = DeliveryTicket(TakenValue{.uid = std::move(uid),
                                          .sealed = std::move(value.text),
                                          .lifetime = lifetimeLeft(parts[0], unknownLifetime),
                                          .takenAt = takenAt},
                               redisSession)};
  if (result.openFailed) result.ticket.putBack("a message that cannot be opened");
  co_return result;
}

// A take that its caller waits for until a deadline. The take runs on its own and holds the
// client's pending work from before its "getdel" until it ends: a result that nobody takes any
// more is destroyed with the state, and its ticket then puts the message back.
struct PendingTake {
  explicit PendingTake(Client& client) : ready(client.executor()), hold(client.hold()) {}
  std::optional<Result<Taken>> result;
  bool abandoned = false;  // nobody waits for the result any more
  asio::steady_timer ready;
  Client::Hold hold;
};

}  // namespace

asio::awaitable<Result<Taken>> takeMessage(std::string uid, secret::KeySnapshot keys,
                                           Client& redisSession, bool debugMode,
                                           Clock::time_point deadline,
                                           std::chrono::milliseconds unknownLifetime,
                                           std::size_t room) {
  if (deadline == kNoDeadline) {
    co_return co_await takeNow(std::move(uid), std::move(keys), redisSession, debugMode, deadline,
                               unknownLifetime, room);
  }
  auto pending = std::make_shared<PendingTake>(redisSession);
  asio::co_spawn(
      redisSession.executor(),
      [](std::shared_ptr<PendingTake> pending, std::string uid, secret::KeySnapshot keys,
         Client& client, bool debugMode, Clock::time_point deadline,
         std::chrono::milliseconds unknownLifetime, std::size_t room) -> asio::awaitable<void> {
        auto taken = co_await takeNow(std::move(uid), std::move(keys), client, debugMode, deadline,
                                      unknownLifetime, room);
        if (pending->abandoned) {
          if (taken) taken->ticket.putBack("a message found after its reader was answered");
          co_return;
        }
        pending->result = std::move(taken);
        pending->ready.cancel();
      }(pending, std::move(uid), std::move(keys), redisSession, debugMode, deadline,
                                                                      unknownLifetime, room),
      log::ExitOnException{"redis: a message read failed"});
  // However this wait ends (this coroutine may be destroyed), the take is told.
  struct Leave {
    PendingTake& pending;
    ~Leave() { pending.abandoned = true; }
  } leave{*pending};
  if (!pending->result) {
    pending->ready.expires_at(deadline);
    co_await pending->ready.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!pending->result) {
    log::print("redis: no answer by the request's deadline; a message found later goes back");
    co_return unavailable(deadlinePassed("redis: "));
  }
  co_return std::move(*pending->result);
}

}  // namespace sablenote::store
