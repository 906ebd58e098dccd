// The service's metrics, exposed in the Prometheus text format.
//
// Each lane counts into its own LaneMetrics, from its own thread only, so counting never
// contends across processors; a scrape, from any thread, reads every lane and adds up the series
// that share a name and labels. No label ever holds anything taken from a request beyond the
// fixed sets of the enums below. A LaneMetrics must outlive everything that counts into it.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace sablenote::metrics {

// The route of a request, as the front sees it.
enum class Route { kHome, kAbout, kConfirm, kMessage, kCreate, kPublic, kHealthz, kReadyz, kOther };
inline constexpr std::size_t kRoutes = 9;

// Why the front closed a connection before it was done with it.
enum class Cut {
  kReadDeadline,
  kWriteDeadline,
  kHeaderTooLarge,
  kBodyTooLarge,
  kBadRequest,
  kShutdown,
  kBodyMemory,   // the bodies in memory were at their budget
  kBodyTimeout,  // the body came too slowly (see http/server.h)
  kReaderGone,   // the reader closed its side before a page that must reach it was written
  kPageCut       // a page that must reach its reader was cut before its text was written
};
inline constexpr std::size_t kCuts = 10;

// The store commands counted, and how each ended.
// kGetdel: a take (the script that takes a message, store/scripts.h). kEval: a creation counted
// against a rate (the script that counts, then sets).
enum class Command { kSet, kGet, kGetdel, kPing, kExists, kEval };
inline constexpr std::size_t kCommands = 6;
enum class Outcome { kOk, kNil, kError, kTimeout, kPoolTimeout, kUnreachable };
inline constexpr std::size_t kOutcomes = 6;

// A cluster redirection that the store followed.
enum class Redirect { kMoved, kAsk };

// The page that found no message.
enum class Page { kConfirm, kMessage };

// The key that opened a message read on the message page.
enum class OpeningKey { kCurrent, kPrevious };

// Why a creation was refused before anything was stored: no creator named, or over the rate.
enum class Refusal { kNoCreator, kRate };
// How an answer to a protected message's passphrase ended.
enum class PassphraseOutcome { kRight, kWrong, kDestroyed };

using Seconds = std::chrono::duration<double>;

class LaneMetrics {
 public:
  LaneMetrics();
  LaneMetrics(const LaneMetrics&) = delete;
  LaneMetrics& operator=(const LaneMetrics&) = delete;

  void request(Route route, unsigned status, Seconds took);
  void connectionOpened();
  void connectionClosed();
  void connectionCut(Cut why);

  void storeCommand(Command command, Outcome outcome, Seconds took);
  void storeConnectionOpened() { storeConnections_.Increment(); }
  void storeConnectionClosed() { storeConnections_.Decrement(); }
  void turnTaken() { turnsInUse_.Increment(); }
  void turnReleased() { turnsInUse_.Decrement(); }
  void storeRedirect(Redirect kind);

  void messageCreated() { created_.Increment(); }
  void messageRead() { read_.Increment(); }
  void messageNotFound(Page page);
  void messageOpenFailed() { openFailures_.Increment(); }
  void messageOpened(OpeningKey key);
  void creationRefused(Refusal why);

  void passphraseAttempt(PassphraseOutcome outcome);
  // A key derivation of this lane's requests starts or ends on the derivation pool's threads
  // (safe from any thread).
  void derivationStarted() { derivations_.Increment(); }
  void derivationEnded() { derivations_.Decrement(); }

  const prometheus::Registry& registry() const { return *registry_; }

 private:
  static constexpr unsigned kStatuses = 600;  // status codes are below this

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& requests_;
  // The requests' series, made on first use: one per route and status.
  std::vector<prometheus::Counter*> requestSeries_;
  std::array<prometheus::Histogram*, kRoutes> requestDurations_;
  prometheus::Gauge& connections_;
  prometheus::Counter& connectionsTotal_;
  std::array<prometheus::Counter*, kCuts> cuts_;
  std::array<prometheus::Counter*, kCommands * kOutcomes> commands_;
  std::array<prometheus::Histogram*, kCommands> commandDurations_;
  prometheus::Gauge& storeConnections_;
  prometheus::Gauge& turnsInUse_;
  std::array<prometheus::Counter*, 2> redirects_;
  prometheus::Counter& created_;
  prometheus::Counter& read_;
  std::array<prometheus::Counter*, 2> notFound_;
  prometheus::Counter& openFailures_;
  std::array<prometheus::Counter*, 2> opened_;
  std::array<prometheus::Counter*, 2> refused_;
  std::array<prometheus::Counter*, 3> passphraseAttempts_;
  prometheus::Gauge& derivations_;
};

// The text exposition of every lane's metrics added up, then the process's own (resident memory,
// open descriptors, CPU time and start time, read from /proc).
std::string scrape(const std::vector<const LaneMetrics*>& lanes);

// The Content-Type of scrape()'s text.
inline constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace sablenote::metrics
