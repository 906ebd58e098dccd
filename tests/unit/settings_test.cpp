/*
 * Checks how environment variables become settings, without touching the process environment: each
 * test hands `readSettings` a reader backed by a map. A good set of variables is checked field by
 * field, and a bad one must give the exact fatal text. Two parsers, for decimals and for creation
 * rates, are also called directly with tables of accepted and refused spellings.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace sablenote::config {
namespace {

// The map is moved into the returned function, so the reader stays valid after the caller's
// temporary is gone. A missing name reads as an empty string, which makes unset and empty
// variables the same to `readSettings`.
EnvReader fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// These values are what a deployment gets with no configuration, so changing a default in the code
// has to be matched here.
TEST(Settings, DefaultsStandWithoutVariables) {
  auto s = readSettings(fakeEnv({}));
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->debugMode);
  EXPECT_EQ(s->appName, "quillmark-sablenote");
  EXPECT_EQ(s->appPort, "3000");
  EXPECT_EQ(s->redisHost, "localhost");
  EXPECT_EQ(s->redisPort, 6379);
  EXPECT_EQ(s->redisDB, 0);
  EXPECT_EQ(s->redisPassword, "");
}

// The comparison is case-sensitive and does not trim: " true" with a leading blank leaves debug
// mode off, and no unknown spelling is reported as an error.
TEST(Settings, DebugIsOnOnlyForExactlyTrue) {
  const std::map<std::string, bool> cases = {{"true", true},  {"TRUE", false}, {"True", false},
                                             {"1", false},    {"yes", false},  {"", false},
                                             {" true", false}};
  for (const auto& [value, expected] : cases) {
    auto s = readSettings(fakeEnv({{"DEBUG", value}}));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->debugMode, expected) << "DEBUG=" << value;
  }
}

// Blanks around a value are part of it. The application port is kept as text, so "abc" passes this
// stage, unlike the Redis port, which must convert to a number.
TEST(Settings, TextValuesAreTakenVerbatimAndEmptyKeepsDefault) {
  auto s = readSettings(fakeEnv({{"APP_NAME", " My App "},
                                 {"APP_PORT", "abc"},
                                 {"REDIS_HOST", "::1"},
                                 {"REDIS_PWD", "p w"}}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->appName, " My App ");
  EXPECT_EQ(s->appPort, "abc");
  EXPECT_EQ(s->redisHost, "::1");
  EXPECT_EQ(s->redisPassword, "p w");

  auto empty = readSettings(fakeEnv({{"APP_NAME", ""}, {"REDIS_HOST", ""}}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->appName, "quillmark-sablenote");
  EXPECT_EQ(empty->redisHost, "localhost");
}

// The whole text must be one optional sign followed by ASCII digits, and the value must fit 64
// signed bits. So 9223372036854775807 is accepted and the next number gives no value instead of
// wrapping round; leading zeros do not mean octal, as "007" is 7.
TEST(Settings, DecimalConversion) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"6380", 6380},
      {"+6380", 6380},
      {"-1", -1},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {" 6380", std::nullopt},
      {"6380 ", std::nullopt},
      {"6380a", std::nullopt},
      {"0x10", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"+-1", std::nullopt},
      {"1_000", std::nullopt},
      {"١٢", std::nullopt},  // non-ASCII digits
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.text), c.value) << '"' << c.text << '"';
}

// The fatal text begins with the configured application name, so that name has to be known before
// the numbers are judged. It does not say which variable was wrong.
TEST(Settings, BadPortOrDbGivesFatalMessageWithAppName) {
  for (const char* var : {"REDIS_PORT", "REDIS_DB"}) {
    auto s = readSettings(fakeEnv({{"APP_NAME", "X"}, {var, "x"}}));
    ASSERT_FALSE(s.ok()) << var;
    EXPECT_EQ(s.error().text,
              "X | Les paramètres d'environnements ne sont pas définis. Vérifiez que votre "
              "fichier '.env' soit bien présent et correspond aux valeurs attendu du "
              "'env.example'");
  }
}

// Conversion accepts a sign, and a database of -1 is not refused here; only the cluster setting
// restricts the number, as a later test shows.
TEST(Settings, NumbersAreConverted) {
  auto s = readSettings(fakeEnv({{"REDIS_PORT", "+6380"}, {"REDIS_DB", "-1"}}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->redisPort, 6380);
  EXPECT_EQ(s->redisDB, -1);
}

// Values are plain bytes with no unit suffix, so 256 MiB has to be written as 268435456. Zero and
// a leading "+" are accepted; a negative number, a suffix, an exponent or a blank gives the
// general help text rather than a message naming the variable.
TEST(Settings, ByteCountsAreDecimalNotNegative) {
  EXPECT_EQ(readSettings(fakeEnv({}))->maxBodyMemory, 256 * 1024 * 1024);
  EXPECT_EQ(readSettings(fakeEnv({}))->maxMessageBytes, 24 * 1024 * 1024);
  EXPECT_EQ(readSettings(fakeEnv({{"MAX_BODY_MEMORY", "+1048576"}}))->maxBodyMemory, 1048576);
  EXPECT_EQ(readSettings(fakeEnv({{"MAX_BODY_MEMORY", "0"}}))->maxBodyMemory, 0);
  EXPECT_EQ(readSettings(fakeEnv({{"MAX_MESSAGE_BYTES", "2056"}}))->maxMessageBytes, 2056);
  for (const char* name : {"MAX_BODY_MEMORY", "MAX_MESSAGE_BYTES"}) {
    for (const char* bad : {"-1", "256MiB", "1e9", " 5"}) {
      auto s = readSettings(fakeEnv({{"APP_NAME", "X"}, {name, bad}}));
      ASSERT_FALSE(s.ok()) << name << "=" << bad;
      EXPECT_EQ(s.error().text, printHelpError("X")) << name << "=" << bad;
    }
  }
}

// Without the variable the optional stays empty, which is distinct from a zero duration. Units add
// up, so "1h30m" is 90 minutes. There is no unit for days: 15 days must be written "360h".
TEST(Settings, MaxLifetimeIsAPositiveDuration) {
  using namespace std::chrono_literals;
  EXPECT_FALSE(readSettings(fakeEnv({}))->maxLifetime);
  EXPECT_EQ(readSettings(fakeEnv({{"MAX_LIFETIME", "360h"}}))->maxLifetime, 360h);
  EXPECT_EQ(readSettings(fakeEnv({{"MAX_LIFETIME", "1h30m"}}))->maxLifetime, 90min);
  struct Case {
    const char* value;
    const char* error;
  };
  // The first two errors come from parsing the duration and the last two from the range check. "0"
  // needs no unit to parse, so it reaches the check and fails there, while "360" fails for its
  // missing unit.
  const Case cases[] = {
      {"360", "MAX_LIFETIME: time: missing unit in duration \"360\""},
      {"15d", "MAX_LIFETIME: time: unknown unit \"d\" in duration \"15d\""},
      {"0", "MAX_LIFETIME: must be above zero"},
      {"-1h", "MAX_LIFETIME: must be above zero"},
  };
  for (const Case& c : cases) {
    auto s = readSettings(fakeEnv({{"MAX_LIFETIME", c.value}}));
    ASSERT_FALSE(s.ok()) << c.value;
    EXPECT_EQ(s.error().text, c.error);
  }
}

// Items are split at commas and a blank after the comma is dropped. An IPv6 address keeps its
// brackets, which separate its own colons from the one before the port. The order of the list is
// kept.
TEST(Settings, ClusterNodesAreReadAsSeeds) {
  auto s = readSettings(fakeEnv({{"REDIS_CLUSTER_NODES", "10.0.0.1:7000, redis-b:7001,[::1]:7002"},
                                 {"REDIS_WAIT_REPLICAS", "1"}}));
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(s->redisClusterNodes,
            (std::vector<std::string>{"10.0.0.1:7000", "redis-b:7001", "[::1]:7002"}));
  EXPECT_EQ(s->redisWaitReplicas, 1);

  auto none = readSettings(fakeEnv({}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->redisClusterNodes.empty());
  EXPECT_EQ(none->redisWaitReplicas, 0);
}

// The sentinel password is separate from `REDIS_PWD`, so each can be set without the other. A
// database other than 0 is allowed with sentinels, in contrast to cluster nodes.
TEST(Settings, SentinelsNameTheMasterToFollow) {
  auto s = readSettings(fakeEnv({{"REDIS_SENTINELS", "10.0.0.1:26379, sentinel-b:26379"},
                                 {"REDIS_SENTINEL_MASTER", "notes"},
                                 {"REDIS_SENTINEL_PWD", "watchword"},
                                 {"REDIS_PWD", "master-word"},
                                 {"REDIS_DB", "3"}}));
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(s->redisSentinels, (std::vector<std::string>{"10.0.0.1:26379", "sentinel-b:26379"}));
  EXPECT_EQ(s->redisSentinelMaster, "notes");
  EXPECT_EQ(s->redisSentinelPassword, "watchword");
  EXPECT_EQ(s->redisPassword, "master-word");  // the master's, as without sentinels
  EXPECT_EQ(s->redisDB, 3);

  // The master's name has a default even when no sentinels are set, so it cannot tell whether
  // sentinels are in use; the list can.
  auto none = readSettings(fakeEnv({}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->redisSentinels.empty());
  EXPECT_EQ(none->redisSentinelMaster, "mymaster");
  EXPECT_TRUE(none->redisSentinelPassword.empty());
}

TEST(Settings, BadClusterSettingsGiveTheirOwnFatalLine) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string fatal;
  };
  // Both node lists share this ending, and the message quotes the item at fault, not the whole
  // list. "a:1,,b:2" splits into "a:1", an empty item and "b:2", so the quotes enclose nothing;
  // for " :26380" the blank is already gone from the quoted text.
  const std::string shape = " is not host:port with a port from 1 to 65535";
  // Ports here are stricter than `REDIS_PORT`: "a:+80" is refused although "+6380" is a valid
  // value there. The later cases set two variables that are each valid alone and fail only
  // together.
  const Case cases[] = {
      {{{"REDIS_CLUSTER_NODES", "a:1,,b:2"}}, "REDIS_CLUSTER_NODES: \"\"" + shape},
      {{{"REDIS_CLUSTER_NODES", "redis-a"}}, "REDIS_CLUSTER_NODES: \"redis-a\"" + shape},
      {{{"REDIS_CLUSTER_NODES", "redis-a:"}}, "REDIS_CLUSTER_NODES: \"redis-a:\"" + shape},
      {{{"REDIS_CLUSTER_NODES", ":7000"}}, "REDIS_CLUSTER_NODES: \":7000\"" + shape},
      {{{"REDIS_CLUSTER_NODES", "a:0"}}, "REDIS_CLUSTER_NODES: \"a:0\"" + shape},
      {{{"REDIS_CLUSTER_NODES", "a:65536"}}, "REDIS_CLUSTER_NODES: \"a:65536\"" + shape},
      {{{"REDIS_CLUSTER_NODES", "a:+80"}}, "REDIS_CLUSTER_NODES: \"a:+80\"" + shape},
      {{{"REDIS_CLUSTER_NODES", "a:7000x"}}, "REDIS_CLUSTER_NODES: \"a:7000x\"" + shape},
      {{{"REDIS_CLUSTER_NODES", "a:7000"}, {"REDIS_DB", "2"}},
       "REDIS_DB must be 0 with REDIS_CLUSTER_NODES"},
      {{{"REDIS_SENTINELS", "s1:26379,s2"}}, "REDIS_SENTINELS: \"s2\"" + shape},
      {{{"REDIS_SENTINELS", "s1:26379, :26380"}}, "REDIS_SENTINELS: \":26380\"" + shape},
      {{{"REDIS_SENTINELS", "s1:26379"}, {"REDIS_CLUSTER_NODES", "a:7000"}},
       "REDIS_SENTINELS and REDIS_CLUSTER_NODES cannot both be set"},
      {{{"REDIS_WAIT_REPLICAS", "17"}},
       "REDIS_WAIT_REPLICAS must be a decimal from 0 to 16, not \"17\""},
      {{{"REDIS_WAIT_REPLICAS", "-1"}},
       "REDIS_WAIT_REPLICAS must be a decimal from 0 to 16, not \"-1\""},
      {{{"REDIS_WAIT_REPLICAS", "one"}},
       "REDIS_WAIT_REPLICAS must be a decimal from 0 to 16, not \"one\""},
  };
  for (const auto& c : cases) {
    auto s = readSettings(fakeEnv(c.env));
    ASSERT_FALSE(s.ok()) << c.fatal;
    EXPECT_EQ(s.error().text, c.fatal);
  }
  // A database other than 0 is fine without the cluster, and so are 0 and 16 replicas.
  EXPECT_TRUE(readSettings(fakeEnv({{"REDIS_DB", "2"}})).ok());
  EXPECT_TRUE(readSettings(fakeEnv({{"REDIS_WAIT_REPLICAS", "0"}})).ok());
  EXPECT_TRUE(readSettings(fakeEnv({{"REDIS_WAIT_REPLICAS", "16"}})).ok());
}

TEST(Settings, CreateRateIsACountPerSecondMinuteOrHour) {
  using namespace std::chrono_literals;
  // A limit of 0 marks a spelling that must be refused, which works because 0 is not a valid rate
  // itself. The count runs from 1 to 1000000 and takes no sign, though leading zeros pass: "007/s"
  // is 7 per second. The unit is one lower-case letter.
  const struct {
    const char* text;
    std::int64_t limit;  // 0: refused
    std::chrono::milliseconds window;
  } cases[] = {
      {"5/m", 5, 1min}, {"1/s", 1, 1s},  {"1000000/h", 1000000, 1h},
      {"007/s", 7, 1s}, {"0/m", 0, {}},  {"1000001/h", 0, {}},
      {"5/d", 0, {}},   {"5/M", 0, {}},  {"5/min", 0, {}},
      {"5", 0, {}},     {"/m", 0, {}},   {"-5/m", 0, {}},
      {"+5/m", 0, {}},  {" 5/m", 0, {}}, {"5 /m", 0, {}},
      {"5/m ", 0, {}},  {"5/", 0, {}},   {"99999999999999999999/s", 0, {}},
  };
  for (const auto& c : cases) {
    const auto rate = parseCreateRate(c.text);
    // The first check compares presence with expectation, so a refused entry is finished at the
    // next line and the rate is read only when there is one.
    ASSERT_EQ(rate.has_value(), c.limit > 0) << c.text;
    if (!rate) continue;
    EXPECT_EQ(rate->limit, c.limit) << c.text;
    EXPECT_EQ(rate->window, c.window) << c.text;
  }
}

TEST(Settings, CreatorSettingsAreReadAndTheirFaultsNamed) {
  // "::1" without a prefix length counts as a block too, and the blank after the comma is dropped,
  // which gives two entries.
  auto s = readSettings(fakeEnv({{"TRUSTED_PROXIES", "127.0.0.1/32, ::1"},
                                 {"CREATOR_HEADER", "X-Forwarded-User"},
                                 {"CREATOR_TOKENS", "/var/lib/sablenote/tokens"},
                                 {"CREATE_RATE", "30/m"}}));
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(s->trustedProxies.size(), 2u);
  EXPECT_EQ(s->creatorHeader, "X-Forwarded-User");
  EXPECT_EQ(s->creatorTokens, "/var/lib/sablenote/tokens");
  ASSERT_TRUE(s->createRate);
  EXPECT_EQ(s->createRate->limit, 30);

  // With nothing set, the rate is an absent optional rather than a zero limit, so code that uses
  // it must test for presence first.
  auto unset = readSettings(fakeEnv({}));
  ASSERT_TRUE(unset.ok());
  EXPECT_TRUE(unset->trustedProxies.empty());
  EXPECT_TRUE(unset->creatorHeader.empty());
  EXPECT_TRUE(unset->creatorTokens.empty());
  EXPECT_FALSE(unset->createRate);

  const struct {
    std::map<std::string, std::string> env;
    std::string fatal;
  } cases[] = {
      {{{"TRUSTED_PROXIES", "10.0.0.0/8,10.0.0.0/40"}},
       "TRUSTED_PROXIES: \"10.0.0.0/40\" is not an address block"},
      {{{"TRUSTED_PROXIES", "proxy.example"}},
       "TRUSTED_PROXIES: \"proxy.example\" is not an address block"},
      {{{"TRUSTED_PROXIES", "::1"}, {"CREATOR_HEADER", "X User"}},
       "CREATOR_HEADER: \"X User\" is not a header name"},
      {{{"TRUSTED_PROXIES", "::1"}, {"CREATOR_HEADER", "X-User:"}},
       "CREATOR_HEADER: \"X-User:\" is not a header name"},
      {{{"CREATOR_HEADER", "X-Forwarded-User"}},
       "CREATOR_HEADER needs TRUSTED_PROXIES: the header is believed from them only"},
      {{{"CREATE_RATE", "5 per minute"}},
       "CREATE_RATE: \"5 per minute\" is not N/s, N/m or N/h with N from 1 to 1000000"},
  };
  for (const auto& c : cases) {
    auto bad = readSettings(fakeEnv(c.env));
    ASSERT_FALSE(bad.ok()) << c.fatal;
    EXPECT_EQ(bad.error().text, c.fatal);
  }
}

TEST(Settings, RevealAndPassphraseSettings) {
  // The number of attempts has its default of 5 even while passphrases are off, so it says nothing
  // about whether they are enabled.
  auto none = readSettings(fakeEnv({}));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->revealByPost);
  EXPECT_FALSE(none->passphrases);
  EXPECT_EQ(none->passphraseAttempts, 5);

  auto on = readSettings(fakeEnv(
      {{"REVEAL_METHOD", "post"}, {"PASSPHRASES", "optional"}, {"PASSPHRASE_ATTEMPTS", "100"}}));
  ASSERT_TRUE(on.ok()) << on.error().text;
  EXPECT_TRUE(on->revealByPost);
  EXPECT_TRUE(on->passphrases);
  EXPECT_EQ(on->passphraseAttempts, 100);

  struct Case {
    std::map<std::string, std::string> env;
    std::string fatal;
  };
  // The words are matched in lower case only, and unlike `DEBUG` an unknown word is an error
  // instead of meaning off. Attempts are tested on each side of the range: 0 and 101 fail here,
  // and 100 passes above.
  const Case cases[] = {
      {{{"REVEAL_METHOD", "POST"}}, "REVEAL_METHOD must be \"get\" or \"post\", not \"POST\""},
      {{{"PASSPHRASES", "on"}}, "PASSPHRASES must be \"off\" or \"optional\", not \"on\""},
      {{{"PASSPHRASE_ATTEMPTS", "0"}},
       "PASSPHRASE_ATTEMPTS must be a decimal from 1 to 100, not \"0\""},
      {{{"PASSPHRASE_ATTEMPTS", "101"}},
       "PASSPHRASE_ATTEMPTS must be a decimal from 1 to 100, not \"101\""},
      {{{"PASSPHRASE_ATTEMPTS", "5x"}},
       "PASSPHRASE_ATTEMPTS must be a decimal from 1 to 100, not \"5x\""},
  };
  for (const auto& c : cases) {
    auto s = readSettings(fakeEnv(c.env));
    ASSERT_FALSE(s.ok()) << c.fatal;
    // The full text is compared, so rewording a message, or reporting another fault first, fails
    // the test.
    EXPECT_EQ(s.error().text, c.fatal);
  }
}

}  // namespace
}  // namespace sablenote::config
