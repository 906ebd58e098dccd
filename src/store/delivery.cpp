/*
 * Returns a taken message to the store when its text was not delivered, and removes the keys
 * beside it when it was. A ticket keeps the taken value in held_; whichever ending comes first
 * empties it, so the destructor then does nothing. Both endings move what they need into a
 * coroutine on the client's executor, with a hold of its own, and return at once. The put-back
 * repeats one script under one token until an answer comes or time runs out.
 */
#include "store/delivery.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "secret/hex.h"
#include "secret/random.h"
#include "store/scripts.h"

namespace sablenote::store {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

// How long a token outlives the last try of its put-back (each try's own timeouts, with room).
constexpr auto kTokenMargin = seconds(15);

// A token that no other take of any instance draws: 128 random bits. Should the random source
// fail, the time and a counter of this process, which still tell this take from its others.
std::string drawToken(Clock::time_point takenAt) {
  std::array<std::uint8_t, 16> bytes;
  if (secret::secureRandom(bytes)) {
    return secret::hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), 16));
  }
  static std::atomic<std::uint64_t> drawn{0};
  return std::to_string(takenAt.time_since_epoch().count()) + "-" + std::to_string(++drawn);
}

asio::awaitable<void> putBack(TakenValue taken, Client& client, std::string why) {
  // The deadline counts from the take, not from this call: a message taken with 60 s left and put
  // back 5 s later has 55 s for its tries.
  const auto until =
      taken.lifetime ? taken.takenAt + *taken.lifetime : Clock::now() + kPutBackLimit;
  // Drawn once, before the loop: with a new token per try, a retry after a lost reply could bring
  // back a message read meanwhile.
  const std::string token = "{" + taken.uid + "}:back:" + drawToken(taken.takenAt);
  Clock::duration pause = kPutBackFirstPause;
  for (int tries = 1;; ++tries) {
    // Measured anew for each try, so waiting never lengthens the lifetime. The cast drops
    // fractions: less than 1 ms left ends the loop, which keeps "0" below for values without
    // expiry.
    const auto left = duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      log::print(why, "was not put back: its lifetime ran out after", tries - 1, "tries");
      co_return;
    }
    // With 58000 ms left, the value gets 58000 and the token 73000, so the token outlasts it.
    std::vector<std::string> args{"eval",
                                  std::string(kPutBackScript),
                                  "2",
                                  taken.uid,
                                  token,
                                  taken.sealed,
                                  taken.lifetime ? std::to_string(left.count()) : "0",
                                  std::to_string((left + kTokenMargin).count())};
    auto reply = co_await client.command(std::move(args));
    if (reply && reply->kind == Reply::Kind::kInteger) {
      if (reply->integer == 1) {
        log::print(why, "was put back");
      } else if (reply->integer == 0) {
        log::print(why, "was not put back: a newer one holds its place");
      } else {
        log::print(why, "was put back by an earlier try whose answer was lost");
      }
      co_return;
    }
    if (reply) {
      log::print(why, "was not put back: unexpected reply to the put-back");
      co_return;
    }
    // Safe to send again: the token makes a second run write nothing.
    if (tries == 1) log::print(why, "is not put back yet:", reply.error());
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The pauses run 100, 200, 400, 800, 1600, then 2000 ms.
    pause = std::min<Clock::duration>(pause * 2, kPutBackMaxPause);
  }
}

}  // namespace

void putBackLater(TakenValue taken, Client& client, std::string why) {
  // The lambda takes everything as parameters, which live in the coroutine's frame; captures would
  // die with the lambda at the end of this statement.
  asio::co_spawn(
      client.executor(),
      []([[maybe_unused]] Client::Hold hold, TakenValue taken, Client& client,
         std::string why) -> asio::awaitable<void> {
        co_await putBack(std::move(taken), client, std::move(why));
      }(client.hold(), std::move(taken), client, std::move(why)),
      log::ExitOnException{"redis: putting a message back failed"});
}

DeliveryTicket::DeliveryTicket(TakenValue taken, Client& client)
    : held_(std::make_unique<Held>(Held{std::move(taken), &client, client.hold()})) {}

DeliveryTicket& DeliveryTicket::operator=(DeliveryTicket&& other) noexcept {
  if (this != &other) {
    // Assigning held_ alone would destroy the old value without a put-back.
    putBack("a message whose page did not reach its reader");
    held_ = std::move(other.held_);
  }
  return *this;
}

void DeliveryTicket::delivered() {
  if (!held_) return;
  std::unique_ptr<Held> held = std::move(held_);
  // Redis rejects a "del" without keys.
  if (held->taken.goneWith.empty()) return;
  std::vector<std::string> args{"del"};
  std::move(held->taken.goneWith.begin(), held->taken.goneWith.end(), std::back_inserter(args));
  // The new hold is taken while `held` still has the old one, so there is no gap between them.
  asio::co_spawn(
      held->client->executor(),
      []([[maybe_unused]] Client::Hold hold, std::vector<std::string> args,
         Client& client) -> asio::awaitable<void> {
        auto removed = co_await client.command(std::move(args));
        if (!removed) {
          log::print("redis: the keys beside a message read stay until they expire:",
                     removed.error());
        }
      }(held->client->hold(), std::move(args), *held->client),
      log::ExitOnException{"redis: removing the keys beside a message read failed"});
}

DeliveryTicket::~DeliveryTicket() { putBack("a message whose page did not reach its reader"); }

void DeliveryTicket::putBack(std::string why) {
  if (!held_) return;
  std::unique_ptr<Held> held = std::move(held_);
  putBackLater(std::move(held->taken), *held->client, std::move(why));
}

}  // namespace sablenote::store
