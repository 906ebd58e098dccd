// The message store: sealed messages in Redis, under random identifiers, with lifetimes.
//
// All operations are coroutines on the store client's executor and never block an I/O thread.
// Absence is a normal result (Message::found == false). Every other failure (unreachable server,
// a deadline, no turn free within 4 s, an error reply, a broken connection) is an error value
// whose text is safe to log; nothing here ends the process, and each failure is logged once.
// The coroutines take their arguments by value, so they may outlive the caller's expression; only
// the client is referenced, and it must outlive every command sent through it. `debugMode` turns
// on the store's debug log lines ("<uid> created", "<uid> does not exist").
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "secret/key_set.h"
#include "store/delivery.h"

namespace sablenote::metrics {
class LaneMetrics;
}

namespace sablenote::store {

// The lifetime that a message put back gets when its own is unknown (its "pttl" failed).
inline constexpr std::chrono::milliseconds kUnknownLifetime = std::chrono::hours(72);

struct Message {
  bool found = false;
  std::string text{};       // the opened text; empty when not found or when opening failed
  bool openFailed = false;  // found, but the stored value did not open with any key
  // Opened, with one of the previous keys rather than the current one.
  bool openedWithPrevious = false;
};

// What takeMessage took.
struct Taken {
  bool found = false;
  // Stored but larger than the room given: its sealed size. Nothing was taken.
  std::size_t needsRoom = 0;
  std::string text{};       // the opened text; empty when not found or when opening failed
  bool openFailed = false;  // found, but no key opens it: it is already on its way back
  bool openedWithPrevious = false;
  // Armed when a text was taken and opened: it goes back unless the ticket is delivered.
  DeliveryTicket ticket{};
};

// Records the settings; opens no connection and cannot fail. The client belongs to `executor`'s
// io_context. `maxInFlight` bounds the commands in progress at once (0: kTurnsPerLane);
// `metrics`, when given, counts its commands (it must outlive the client).
std::shared_ptr<Client> initRedisDB(boost::asio::any_io_executor executor, std::string redisHost,
                                    std::string redisPassword, std::int64_t redisPort,
                                    std::int64_t redisDB, std::size_t maxInFlight = 0,
                                    metrics::LaneMetrics* metrics = nullptr);

// A creation's count against a rate: "incr" on `key`, which expires `window` after each count;
// a count above `limit` stores nothing.
struct RateCount {
  std::string key;
  long long limit = 0;
  std::chrono::milliseconds window{0};
};

// Seals `message` with the current key of `keys` and stores it under a new identifier, which it
// returns. A lifetime of zero or below: no expiry; a whole number of seconds: "ex"; otherwise "px"
// with whole milliseconds, at least 1.
// With `rate`, the creation is counted first, and over the limit nothing is stored: the failure's
// kind is then Error::Kind::kRefused. Count and creation are one script in the write that the
// creation alone would take; in cluster mode, where the two keys are in different slots, the count
// goes first in a write of its own.
boost::asio::awaitable<Result<std::string>> addMessage(
    std::string message, secret::KeySnapshot keys, Client& redisSession,
    std::chrono::nanoseconds expiration, bool debugMode,
    Clock::time_point deadline = Clock::time_point::max(), const RateCount* rate = nullptr);

// Reads and opens the message under `uid` with `keys`, leaving it stored ("get").
boost::asio::awaitable<Result<Message>> getMessage(
    std::string uid, secret::KeySnapshot keys, Client& redisSession, bool debugMode,
    Clock::time_point deadline = Clock::time_point::max());

// Whether a message is stored under `uid` ("exists"), without reading or opening its value: the
// confirmation page's question, which costs the same whatever the message's size.
boost::asio::awaitable<Result<bool>> hasMessage(
    std::string uid, Client& redisSession, bool debugMode,
    Clock::time_point deadline = Clock::time_point::max());

// Reads, opens and removes the message under `uid` in one atomic step (kTakeScript: "getdel"): of
// two concurrent calls for one message exactly one finds it. Its size is learnt first in the same
// step: a value larger than `room` bytes is left where it is, and Taken::needsRoom says its size,
// so that the caller can make room before it takes. Its remaining lifetime is read just before the
// "getdel". A text that opens comes with an armed ticket (delivery.h): it
// goes back unless delivered. A value that no key of `keys` opens (Taken::openFailed: another
// key, a damaged or foreign value) is put back at once. A value whose lifetime is unknown (its
// "pttl" failed or found nothing) goes back, when it does, with `unknownLifetime`.
// The "getdel" is not sent once `deadline` has passed, and the call answers by `deadline`: a
// failure of cause kDeadline when the reply is not in by then. Once sent, the "getdel"'s reply is
// still waited for however late it comes (see kTakenReplyLimit), in the background, and what it
// took then goes back: nothing taken is ever dropped on the way.
boost::asio::awaitable<Result<Taken>> takeMessage(
    std::string uid, secret::KeySnapshot keys, Client& redisSession, bool debugMode,
    Clock::time_point deadline = kNoDeadline,
    std::chrono::milliseconds unknownLifetime = kUnknownLifetime,
    std::size_t room = std::numeric_limits<std::size_t>::max());

// A protected message's other keys, in its slot (hash tag "{<uid>}"), with its lifetime: the
// protection marker (secret::formatMarker) and the count of wrong answers.
std::string markerKey(std::string_view uid);
std::string triesKey(std::string_view uid);

// As addMessage, for a message whose text is already sealed under a passphrase's key: the
// marker goes in the same write, just before the value, so that no reader finds the value
// without it; it outlives the value by kMarkerExtraLife, so that a message never reads as
// unprotected at the end of its lifetime.
inline constexpr auto kMarkerExtraLife = std::chrono::seconds(1);
boost::asio::awaitable<Result<std::string>> addProtectedMessage(
    std::string innerSealed, std::string marker, secret::KeySnapshot keys, Client& redisSession,
    std::chrono::nanoseconds expiration, bool debugMode,
    Clock::time_point deadline = Clock::time_point::max(), const RateCount* rate = nullptr);

// Whether a message is stored under `uid`, and its protection marker if it has one ("exists" and
// "get" of the marker in one write). The marker without the message reads as not found.
struct Presence {
  bool found = false;
  std::optional<std::string> marker;  // protected: its marker
};
boost::asio::awaitable<Result<Presence>> lookUpMessage(
    std::string uid, Client& redisSession, bool debugMode,
    Clock::time_point deadline = Clock::time_point::max());

// Counts one wrong answer to the message's passphrase ("incr", which is never sent twice) and
// gives the count; the count lives as long as the message ("pexpire" with its "pttl").
boost::asio::awaitable<Result<long long>> countWrongAnswer(
    std::string uid, Client& redisSession, Clock::time_point deadline = Clock::time_point::max());

// Removes the message, its marker and its count ("del" of the three keys).
boost::asio::awaitable<Status> destroyMessage(
    std::string uid, Client& redisSession, Clock::time_point deadline = Clock::time_point::max());

}  // namespace sablenote::store
