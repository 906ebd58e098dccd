// Delivery: a message taken out of the store is shown to its reader once, or goes back.
//
// takeMessage (store.h) gives a DeliveryTicket with every text it takes. An armed ticket holds
// what was taken (the identifier, the sealed value, the lifetime it had left) and the client's
// hold on the drain (Client::Hold). Its owner calls delivered() once the whole text is in its
// reader's socket, which disarms it. A ticket destroyed while armed, for whatever reason (a page
// cut on its way, a reader gone, an exception, a deadline), puts the message back: the ticket is
// move-only, so no copy can deliver it twice or drop it.
//
// A put-back takes effect at most once, whatever is retried: it is one script on the server that
// first sets a key unique to this take ("{<id>}:back:<token>", NX) and only then writes the value
// back (NX), so a retry after a lost reply finds its token and writes nothing, and a message read
// in between is never brought back. Every key shares the message's slot (the hash tag {<id>}).
//
// A ticket lives on its client's thread; the client must outlive it (the service's clients live as
// long as the process).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/client.h"

namespace sablenote::store {

// A message put back is tried again until it is in, for as long as its lifetime runs, or this long
// when it has none.
inline constexpr auto kPutBackLimit = std::chrono::minutes(10);
inline constexpr auto kPutBackFirstPause = std::chrono::milliseconds(100);  // doubles each time
inline constexpr auto kPutBackMaxPause = std::chrono::seconds(2);
// The longest that one try of a put-back takes: a turn, a connect, the write and the reply.
inline constexpr auto kPutBackTryLimit =
    kTurnWait + kConnectTimeout + kRedisWriteTimeout + kRedisReadTimeout;

// What a take holds until its text is delivered or back in the store.
struct TakenValue {
  std::string uid;
  std::string sealed;
  // What was left of its lifetime at `takenAt`; none: it had no expiry.
  std::optional<std::chrono::milliseconds> lifetime;
  Clock::time_point takenAt;
  // Keys that go once the text is delivered, and stay should it go back (a protected message's
  // marker and count).
  std::vector<std::string> goneWith{};
};

class DeliveryTicket {
 public:
  DeliveryTicket() = default;  // disarmed: holds nothing
  // Armed with `taken`, which goes back through `client` unless delivered.
  DeliveryTicket(TakenValue taken, Client& client);
  DeliveryTicket(DeliveryTicket&& other) noexcept = default;
  // An armed ticket that is replaced puts its message back first.
  DeliveryTicket& operator=(DeliveryTicket&& other) noexcept;
  DeliveryTicket(const DeliveryTicket&) = delete;
  DeliveryTicket& operator=(const DeliveryTicket&) = delete;
  // Armed: puts the message back ("a message whose page did not reach its reader").
  ~DeliveryTicket();

  bool armed() const { return held_ != nullptr; }

  // The text reached its reader: nothing goes back, and the keys that go with it are removed, in
  // the background. Disarms.
  void delivered();

  // `keys` go once the text is delivered (TakenValue::goneWith). REQUIRES: armed().
  void removeOnDelivery(std::vector<std::string> keys) { held_->taken.goneWith = std::move(keys); }

  // Puts the message back now, in the background, the log lines starting with `why` (which never
  // names the message). Disarms. Nothing when disarmed.
  void putBack(std::string why);

 private:
  struct Held {
    TakenValue taken;
    Client* client;
    Client::Hold hold;  // the drain waits until the message is delivered or back
  };
  std::unique_ptr<Held> held_;
};

// Puts `taken` back in the background, once at most (see above): tried again on a new connection,
// 100 ms apart doubling up to 2 s, until it is in, another value holds its place, or its lifetime
// has run out (kPutBackLimit without one). The client counts it as pending work until it ends.
// Logs one line per outcome, starting with `why`, without the identifier or the value.
void putBackLater(TakenValue taken, Client& client, std::string why);

}  // namespace sablenote::store
