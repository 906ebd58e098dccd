// Routing: the routing state of one process, shared by the store clients of every lane: the slot
// map of a Redis Cluster (SlotMapSource, slot_map_source.h), or the master that the sentinels name
// (SentinelWatcher, sentinel_watcher.h). This is the part the two sources share.
//
// One owner keeps it on one executor (its home, the first lane's) and is its only writer. Each
// change is published whole as an immutable snapshot that any thread reads with current(); the
// lanes keep only their own data connection pools. A lane that finds the state stale asks for a
// refresh: one fetch (the source's own) at most once per kFetchGap, which concurrent askers from
// every lane share, its answer given back on each asker's own executor. An asker waits no longer
// than its own deadline, and the fetch goes on without it. A source's fetch asks its candidates
// staggered (ask_round.h). Not copyable; shared by the clients that route through it.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/client.h"
#include "store/key_slot.h"

namespace sablenote::store {

struct Joinable;  // store/routing.cpp

inline constexpr auto kFetchGap = std::chrono::milliseconds(100);   // between two fetches
inline constexpr auto kSentinelDeadline = std::chrono::seconds(1);  // one sentinel's answer
inline constexpr auto kSlotsDeadline = std::chrono::seconds(2);     // one node's slot map
// Within a fetch, how long the candidates asked so far are given before the next one is asked too.
inline constexpr auto kAskStagger = std::chrono::milliseconds(200);
// A subscription sends "ping" this often, and a sentinel that has not answered it within this
// long counts as down.
inline constexpr auto kWatchPing = std::chrono::seconds(1);
// The pause before subscribing again: kWatchPauseFirst, doubled after each failure up to
// kWatchPause, back to kWatchPauseFirst once a subscription holds.
inline constexpr auto kWatchPauseFirst = std::chrono::milliseconds(100);
inline constexpr auto kWatchPause = std::chrono::seconds(1);
// How long a replica announced as being promoted is followed although the sentinels asked still
// name the old master (they learn of the promotion up to a few seconds later).
inline constexpr auto kPromotionWait = std::chrono::seconds(5);

// Which master serves each of the 16384 slots.
struct SlotMap {
  std::array<std::uint16_t, kSlotCount> slots{};  // index into masters plus one; 0: no node
  std::vector<std::string> masters;               // "host:port"

  // The master for `args` (a command without a key: the first master), or nothing when its slot
  // has none.
  std::optional<std::string> route(const std::vector<std::string>& args) const;
};

// The routing state at one moment; never changed once published.
struct RoutingSnapshot {
  std::shared_ptr<const SlotMap> map;  // cluster: none until the first fetch succeeds
  std::string master;                  // sentinel: "host:port", empty until one is known
  bool watched = false;                // sentinel: at least one subscription is in place
};

class Routing : public std::enable_shared_from_this<Routing> {
 public:
  // The routing for `options` (cluster nodes or sentinels set), kept on `home`; nothing for a
  // single server. Opens no connection yet.
  static std::shared_ptr<Routing> make(boost::asio::any_io_executor home,
                                       const ClientOptions& options);

  virtual ~Routing() = default;
  Routing(const Routing&) = delete;
  Routing& operator=(const Routing&) = delete;

  // The state now. Any thread.
  std::shared_ptr<const RoutingSnapshot> current() const { return published_.load(); }

  // Starts what the source keeps up between fetches (behind Sentinel: the subscriptions), unless
  // done. Any thread.
  virtual void watch() {}

  // Fetches the state unless that was done within kFetchGap: then gives that answer at once, or
  // with `waitForGap` fetches when the gap is over. Joins a fetch in progress. Called from any
  // executor; resumes on the caller's. Ok once the new state is published. At `deadline` the
  // caller stops waiting (a failure of cause kDeadline) while the fetch goes on for the others.
  boost::asio::awaitable<Status> refresh(Clock::time_point deadline, bool waitForGap = false);

  // Starts a refresh, as refresh() with `waitForGap` does, that nobody waits for. Any thread.
  void refreshSoon(bool waitForGap = false);

  // Closes what the source keeps open; later fetches fail. Any thread: done on the home executor
  // (at once when called there).
  void stop();

  const boost::asio::any_io_executor& home() const { return home_; }

 protected:
  // `what` begins the text of a refresh whose asker's deadline passed.
  Routing(boost::asio::any_io_executor home, ClientOptions options, std::string_view what);

  // One fetch, run at home, never two at once: publishes the new state when it succeeds.
  virtual boost::asio::awaitable<Status> fetch() = 0;
  // Whether fetches are kFetchGap apart now (a cluster without a map fetches whenever asked).
  virtual bool paced() const { return true; }
  // The answer to a refresh within kFetchGap of a fetch that ended with `last`.
  virtual Status withinGap(const Status& last) const { return last; }
  // What stop() closes besides, at home.
  virtual void stopHere() {}

  void publish(RoutingSnapshot next);
  // refresh() at home, for the source's own use.
  boost::asio::awaitable<Status> refreshHere(bool waitForGap);

  const boost::asio::any_io_executor home_;
  const ClientOptions options_;
  bool stopped_ = false;  // touched on the home executor only

 private:
  struct Answer;

  static boost::asio::awaitable<void> relay(std::shared_ptr<Routing> routing, bool waitForGap,
                                            boost::asio::any_io_executor asker,
                                            std::weak_ptr<Answer> answer);

  const std::string_view what_;
  std::atomic<std::shared_ptr<const RoutingSnapshot>> published_;

  // Everything below is touched on the home executor only.
  std::chrono::steady_clock::time_point fetchedAt_{};
  Status fetched_ = Ok{};               // how the last fetch ended
  std::shared_ptr<Joinable> fetching_;  // the fetch in progress, if any
};

}  // namespace sablenote::store
