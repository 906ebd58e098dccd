/*
 * Counts events in a Prometheus registry per LaneMetrics and adds the registries up when a scrape
 * asks for them. The constructor registers the series and keeps pointers to them in arrays, so
 * that recording an event is little more than an index and an increment; only the request counters
 * are added on first use. scrape() collects the registries, merges series that agree in family
 * name and labels, appends figures for the whole process read from /proc, and returns the text
 * format.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace sablenote::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// These name tables are read by the numeric value of an enumerator, so their order must follow the
// enum: a name in the wrong place would label another route's numbers.
constexpr std::array<const char*, kRoutes> kRouteNames = {
    "home", "about", "confirm", "message", "create", "public", "healthz", "readyz", "other"};
constexpr std::array<const char*, kCuts> kCutNames = {
    "read_deadline", "write_deadline", "header_too_large", "body_too_large", "bad_request",
    "shutdown",      "body_memory",    "body_timeout",     "reader_gone",    "page_cut"};
constexpr std::array<const char*, kCommands> kCommandNames = {"set",  "get",    "getdel",
                                                              "ping", "exists", "eval"};
constexpr std::array<const char*, kOutcomes> kOutcomeNames = {
    "ok", "nil", "error", "timeout", "pool_timeout", "unreachable"};

// From 100 µs to 5 s.
const prometheus::Histogram::BucketBoundaries& durationBuckets() {
  // Upper bounds in seconds. The lanes' histograms all use this one list, which is what lets
  // addInto() add their buckets position by position.
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
  return buckets;
}

// The position of an enumerator in its array. Nothing checks the range, so an enum that grows
// needs its array size and name table to grow with it.
std::size_t index(auto e) { return static_cast<std::size_t>(e); }

// A metric without labels, registered in `registry`.
prometheus::Counter& counter(prometheus::Registry& registry, const char* name, const char* help) {
  // Adding an empty label set makes the family's single series. The registry owns it, so the
  // reference is good for as long as the registry lives.
  return BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

prometheus::Gauge& gauge(prometheus::Registry& registry, const char* name, const char* help) {
  return BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

}  // namespace

// Members are initialised in the order the class declares them, so registry_ has to be declared
// ahead of the members that register themselves in it here.
LaneMetrics::LaneMetrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      requests_(BuildCounter()
                    .Name("sablenote_http_requests_total")
                    .Help("HTTP requests answered, by route and status code")
                    .Register(*registry_)),
      requestSeries_(kRoutes * kStatuses, nullptr),
      connections_(gauge(*registry_, "sablenote_http_connections", "HTTP connections open now")),
      connectionsTotal_(
          counter(*registry_, "sablenote_http_connections_total", "HTTP connections accepted")),
      storeConnections_(
          gauge(*registry_, "sablenote_store_connections", "Connections to Redis open now")),
      turnsInUse_(
          gauge(*registry_, "sablenote_store_turns_in_use", "Store commands holding a turn now")),
      created_(counter(*registry_, "sablenote_messages_created_total", "Messages stored")),
      read_(counter(*registry_, "sablenote_messages_read_total",
                    "Messages shown on the message page, and so removed")),
      openFailures_(counter(*registry_, "sablenote_messages_open_failures_total",
                            "Stored values that could not be opened with the key")),
      derivations_(gauge(*registry_, "sablenote_passphrase_derivations",
                         "Passphrase key derivations running now")) {
  // The family references in this body are local, but the series they hand out belong to the
  // registry, so the pointers stored in the arrays stay good after the constructor ends.
  auto& durations = BuildHistogram()
                        .Name("sablenote_http_request_duration_seconds")
                        .Help("Time from the end of the request's headers to its answer")
                        .Register(*registry_);
  // Adding the series now rather than at the first event makes a scrape show them at zero from the
  // start.
  for (std::size_t r = 0; r < kRoutes; ++r) {
    requestDurations_[r] = &durations.Add({{"route", kRouteNames[r]}}, durationBuckets());
  }
  auto& cuts = BuildCounter()
                   .Name("sablenote_http_connections_cut_total")
                   .Help("HTTP connections closed before they were done, by reason")
                   .Register(*registry_);
  for (std::size_t c = 0; c < kCuts; ++c) cuts_[c] = &cuts.Add({{"reason", kCutNames[c]}});
  auto& commands = BuildCounter()
                       .Name("sablenote_store_commands_total")
                       .Help("Store commands, by command and outcome")
                       .Register(*registry_);
  auto& commandDurations = BuildHistogram()
                               .Name("sablenote_store_command_duration_seconds")
                               .Help("Time of a store command, its wait for a turn included")
                               .Register(*registry_);
  // One flat table, a row per command and a column per outcome. With the six outcomes named above,
  // "get" (1) with "timeout" (3) sits at 1 * 6 + 3 = 9. storeCommand() computes the same index, so
  // the two must change together.
  for (std::size_t c = 0; c < kCommands; ++c) {
    for (std::size_t o = 0; o < kOutcomes; ++o) {
      commands_[c * kOutcomes + o] =
          &commands.Add({{"command", kCommandNames[c]}, {"outcome", kOutcomeNames[o]}});
    }
    commandDurations_[c] =
        &commandDurations.Add({{"command", kCommandNames[c]}}, durationBuckets());
  }
  auto& redirects = BuildCounter()
                        .Name("sablenote_store_redirects_total")
                        .Help("MOVED and ASK replies of a Redis Cluster followed, by kind")
                        .Register(*registry_);
  // storeRedirect() picks the slot by the enumerator's value, so the literals 0 and 1 must agree
  // with the order of Redirect; the same holds for notFound_ and Page below.
  redirects_[0] = &redirects.Add({{"kind", "moved"}});
  redirects_[1] = &redirects.Add({{"kind", "ask"}});
  auto& notFound = BuildCounter()
                       .Name("sablenote_messages_not_found_total")
                       .Help("Pages that found no message, by page")
                       .Register(*registry_);
  notFound_[0] = &notFound.Add({{"page", "confirm"}});
  notFound_[1] = &notFound.Add({{"page", "message"}});
  auto& opened = BuildCounter()
                     .Name("sablenote_messages_opened_total")
                     .Help("Messages read on the message page, by the key that opened them")
                     .Register(*registry_);
  // Indexed through the enumerators themselves, so reordering OpeningKey cannot swap the two
  // labels.
  opened_[index(OpeningKey::kCurrent)] = &opened.Add({{"key", "current"}});
  opened_[index(OpeningKey::kPrevious)] = &opened.Add({{"key", "previous"}});
  auto& refused = BuildCounter()
                      .Name("sablenote_creations_refused_total")
                      .Help("Creations refused before anything was stored, by reason")
                      .Register(*registry_);
  refused_[index(Refusal::kNoCreator)] = &refused.Add({{"reason", "no_creator"}});
  refused_[index(Refusal::kRate)] = &refused.Add({{"reason", "rate"}});
  auto& attempts = BuildCounter()
                       .Name("sablenote_passphrase_attempts_total")
                       .Help("Answers to a protected message's passphrase, by outcome")
                       .Register(*registry_);
  passphraseAttempts_[index(PassphraseOutcome::kRight)] = &attempts.Add({{"outcome", "right"}});
  passphraseAttempts_[index(PassphraseOutcome::kWrong)] = &attempts.Add({{"outcome", "wrong"}});
  passphraseAttempts_[index(PassphraseOutcome::kDestroyed)] =
      &attempts.Add({{"outcome", "destroyed"}});
}

// Counts one answer under its route and status and records its duration under the route alone. A
// status of kStatuses or more has no slot: it adds to no request counter, yet its duration is
// still observed.
void LaneMetrics::request(Route route, unsigned status, Seconds took) {
  const std::size_t r = index(route);
  if (status < kStatuses) {
    // A reference to the slot, so that the assignment below fills the table and later answers skip
    // the label lookup. Slots are read and written without a lock: one LaneMetrics must not have
    // request() running on two threads at once.
    prometheus::Counter*& series = requestSeries_[r * kStatuses + status];
    if (!series)
      series = &requests_.Add({{"route", kRouteNames[r]}, {"code", std::to_string(status)}});
    series->Increment();
  }
  requestDurations_[r]->Observe(took.count());
}

// Raises both the gauge of open connections and the running total. Each call needs one
// connectionClosed() later, or the gauge stays too high.
void LaneMetrics::connectionOpened() {
  connections_.Increment();
  connectionsTotal_.Increment();
}

void LaneMetrics::connectionClosed() { connections_.Decrement(); }

// Counts the reason only; the gauge of open connections goes down through connectionClosed()
// alone.
void LaneMetrics::connectionCut(Cut why) { cuts_[index(why)]->Increment(); }

// The outcome labels the counter but not the histogram, so a command's durations mix successes
// with errors and timeouts.
void LaneMetrics::storeCommand(Command command, Outcome outcome, Seconds took) {
  commands_[index(command) * kOutcomes + index(outcome)]->Increment();
  commandDurations_[index(command)]->Observe(took.count());
}

void LaneMetrics::storeRedirect(Redirect kind) { redirects_[index(kind)]->Increment(); }

void LaneMetrics::messageNotFound(Page page) { notFound_[index(page)]->Increment(); }

void LaneMetrics::messageOpened(OpeningKey key) { opened_[index(key)]->Increment(); }

void LaneMetrics::creationRefused(Refusal why) { refused_[index(why)]->Increment(); }
void LaneMetrics::passphraseAttempt(PassphraseOutcome outcome) {
  passphraseAttempts_[index(outcome)]->Increment();
}

namespace {

// Adds `from` into `into`, a series of the same family with the same labels.
void addInto(prometheus::ClientMetric& into, const prometheus::ClientMetric& from) {
  // No branch on the metric type is needed: the fields a type does not use are zero on both sides,
  // and adding them changes nothing.
  into.counter.value += from.counter.value;
  into.gauge.value += from.gauge.value;
  into.histogram.sample_count += from.histogram.sample_count;
  into.histogram.sample_sum += from.histogram.sample_sum;
  // Cumulative counts can be added directly: buckets of 2 and 5 plus buckets of 1 and 4 give 3 and
  // 9. Bounds are not compared, so both series must have been made with the same list.
  for (std::size_t b = 0; b < into.histogram.bucket.size() && b < from.histogram.bucket.size();
       ++b) {
    into.histogram.bucket[b].cumulative_count += from.histogram.bucket[b].cumulative_count;
  }
}

// Joins the labels into a map key. The control characters keep names and values apart: without
// them, "a" with "bc" and "ab" with "c" would both read "abc". Labels are taken in their given
// order, which is the same for every lane because the same code adds them.
std::string labelKey(const prometheus::ClientMetric& metric) {
  std::string key;
  for (const auto& label : metric.label) key += label.name + '\x1f' + label.value + '\x1e';
  return key;
}

// The fields of /proc/self/stat after the command name.
std::vector<std::string> selfStat() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name stands in parentheses and may itself hold blanks or a ")", so the split
  // starts after the last ")" and the blank behind it: "42 (a b) S 1" gives "S" and "1".
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  return {std::istream_iterator<std::string>(fields), {}};
}

// Scans word by word for "btime", whose value is the boot time in seconds since the Unix epoch; 0
// when the word is not found.
double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string word; in >> word;) {
    if (word == "btime") {
      double seconds = 0;
      in >> seconds;
      return seconds;
    }
  }
  return 0;
}

// Each open descriptor is one entry of the directory; the test on the first character leaves out
// "." and "..". With 0, 1 and 2 open, the listing adds a fourth entry and the result is 3. A
// directory that cannot be opened gives 0.
double openDescriptors() {
  double count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    --count;  // the descriptor of the listing itself
  }
  return count;
}

prometheus::MetricFamily processFamily(const char* name, const char* help,
                                       prometheus::MetricType type, double value) {
  prometheus::ClientMetric metric;
  // The serializer reads the member that belongs to the family's type, so the value must go into
  // that one.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return {name, help, type, {metric}};
}

std::vector<prometheus::MetricFamily> processFamilies() {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const std::vector<std::string> stat = selfStat();
  // After the name: state is field 0, utime 11, stime 12, starttime 19, rss 21 (in pages).
  auto field = [&](std::size_t i) { return i < stat.size() ? std::stod(stat[i]) : 0.0; };
  using prometheus::MetricType;
  // The kernel gives times in clock ticks and memory in pages. At 100 ticks a second, a utime of
  // 250 and a stime of 50 make 3 seconds; 300 pages of 4096 bytes make 1228800 bytes. The start
  // time is counted from boot, hence the boot time added to it.
  return {
      processFamily("process_resident_memory_bytes", "Resident memory size in bytes.",
                    MetricType::Gauge, field(21) * page),
      processFamily("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                    openDescriptors()),
      processFamily("process_cpu_seconds_total", "Total user and system CPU time in seconds.",
                    MetricType::Counter, (field(11) + field(12)) / tick),
      processFamily("process_start_time_seconds",
                    "Start time of the process since the Unix epoch in seconds.", MetricType::Gauge,
                    bootTime() + field(19) / tick),
  };
}

}  // namespace

std::string scrape(const std::vector<const LaneMetrics*>& lanes) {
  std::vector<prometheus::MetricFamily> families;
  // Both maps hold positions, not pointers, because the vectors they point into may move their
  // elements as they grow.
  std::map<std::string, std::size_t> familyAt;
  std::map<std::string, std::size_t> seriesAt;  // family name + labels -> index in its family
  for (const LaneMetrics* lane : lanes) {
    // Collect() returns a snapshot by value, so moving families out of it leaves the lane's own
    // counters as they are.
    for (prometheus::MetricFamily& family : lane->registry().Collect()) {
      auto [found, added] = familyAt.try_emplace(family.name, families.size());
      // The first lane to bring a family gives it whole. Its series are noted before the move,
      // while family.metric still holds them.
      if (added) {
        for (std::size_t i = 0; i < family.metric.size(); ++i) {
          seriesAt[family.name + '\x1d' + labelKey(family.metric[i])] = i;
        }
        families.push_back(std::move(family));
        continue;
      }
      prometheus::MetricFamily& into = families[found->second];
      for (const prometheus::ClientMetric& metric : family.metric) {
        // The size before the insertion is the position a new series will get from push_back.
        auto [series, isNew] =
            seriesAt.try_emplace(family.name + '\x1d' + labelKey(metric), into.metric.size());
        // Happens for request counters, which a lane has only once it has given that answer: if
        // one lane has sent only 200 for "home" and the next a 404, the 404 series is appended
        // here.
        if (isNew) {
          into.metric.push_back(metric);
        } else {
          addInto(into.metric[series->second], metric);
        }
      }
    }
  }
  // Added once, after the merge, because these describe the whole process: inside the loop they
  // would be summed per lane. With no lanes they are all the output holds.
  for (auto& family : processFamilies()) families.push_back(std::move(family));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace sablenote::metrics
