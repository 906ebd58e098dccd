// The settings, read once from the process environment at start-up.
//
// Defaults stand until an environment variable with a non-empty value replaces them; after
// start-up the record is only read. The numeric settings must be decimal integers, and a bad
// value is a failure that the caller turns into the fatal start-up message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.h"
#include "common/result.h"

namespace sablenote::config {

// Creations allowed per client in each window of time (CREATE_RATE).
struct CreateRate {
  std::int64_t limit = 0;  // 1 to kMaxCreateRate
  std::chrono::milliseconds window{0};
};
inline constexpr std::int64_t kMaxCreateRate = 1000000;

struct Settings {
  bool debugMode = false;
  std::string appName = "quillmark-sablenote";
  std::string appPort = "3000";
  std::string redisHost = "localhost";
  std::int64_t redisPort = 6379;
  std::int64_t redisDB = 0;
  std::string redisPassword;
  std::int64_t shutdownTimeout = 10;                // seconds a stop waits for requests in progress
  std::string metricsPort;                          // the metrics listener's port; empty: none
  std::int64_t maxBodyMemory = 256 * 1024 * 1024;   // bytes of request bodies held at once
  std::int64_t maxMessageBytes = 24 * 1024 * 1024;  // the largest sealed value stored
  std::optional<std::chrono::nanoseconds> maxLifetime;  // the longest message lifetime; none: any
  // Redis Cluster seed nodes, "host:port" each; not empty: cluster mode (REDIS_HOST and
  // REDIS_PORT unused, REDIS_DB must be 0).
  std::vector<std::string> redisClusterNodes;
  std::int64_t redisWaitReplicas = 0;  // replicas that must hold a change, 0 to 16
  // Sentinels, "host:port" each; not empty: the master named redisSentinelMaster is found through
  // them (REDIS_HOST and REDIS_PORT unused). redisSentinelPassword authenticates to them.
  std::vector<std::string> redisSentinels;
  std::string redisSentinelMaster = "mymaster";
  std::string redisSentinelPassword;
  // Who may create, and how often. The peers whose X-Forwarded-For and creator header are
  // believed; the header naming the creator (empty: none); the token file (empty: no tokens);
  // the creations per client (none: no limit).
  std::vector<AddressBlock> trustedProxies{};
  std::string creatorHeader{};
  std::string creatorTokens{};
  std::optional<CreateRate> createRate{};
  // The message page takes a message only on POST; GET shows the confirmation page.
  bool revealByPost = false;
  // A sender may protect a message with a passphrase.
  bool passphrases = false;
  std::int64_t passphraseAttempts = 5;  // wrong answers that destroy a protected message, 1 to 100
};

// Reads one environment variable; unset reads as the empty text.
using EnvReader = std::function<std::string(const char* name)>;

// The real process environment.
std::string processEnv(const char* name);

// An optional sign then one or more ASCII digits, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// Applies DEBUG, APP_NAME, APP_PORT, REDIS_HOST, REDIS_PORT, REDIS_DB, REDIS_PWD,
// SHUTDOWN_TIMEOUT, METRICS_PORT, MAX_BODY_MEMORY, MAX_MESSAGE_BYTES and MAX_LIFETIME in that
// order. On a bad REDIS_PORT, REDIS_DB, SHUTDOWN_TIMEOUT, MAX_BODY_MEMORY or MAX_MESSAGE_BYTES
// (negative for the last three) returns an
// error whose text is the fatal message (it names the application name as read so far); the
// variables after the faulty one are not read. MAX_LIFETIME is a duration as the creation form
// writes them ("360h"), above zero; a bad one fails with "MAX_LIFETIME: " and what is wrong.
// Then REDIS_WAIT_REPLICAS, REDIS_CLUSTER_NODES, REDIS_SENTINELS, REDIS_SENTINEL_MASTER and
// REDIS_SENTINEL_PWD, whose fatal lines name the fault: a malformed entry (quoted), "REDIS_DB
// must be 0 with REDIS_CLUSTER_NODES", both REDIS_SENTINELS and REDIS_CLUSTER_NODES set, or the
// allowed range of REDIS_WAIT_REPLICAS.
// Then TRUSTED_PROXIES (comma-separated address blocks), CREATOR_HEADER (a header name, which
// needs TRUSTED_PROXIES: the header is believed from a trusted proxy only), CREATOR_TOKENS (a
// file path, taken as it is: start-up reads the file) and CREATE_RATE (parseCreateRate), whose
// fatal lines name the setting and quote the value at fault.
// Last REVEAL_METHOD ("get" or "post"), PASSPHRASES ("off"
// or "optional") and PASSPHRASE_ATTEMPTS (1 to 100), whose fatal lines name the allowed values.
Result<Settings> readSettings(const EnvReader& env = processEnv);

// "N/s", "N/m" or "N/h" with N a decimal from 1 to kMaxCreateRate; none for anything else.
std::optional<CreateRate> parseCreateRate(std::string_view text);

// The fatal message for a bad numeric setting, without its final newline.
std::string printHelpError(std::string_view appName);

}  // namespace sablenote::config
