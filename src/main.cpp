// The start-up sequence, in its order, and nothing else. Every later request only reads what is
// built here: the settings, the key set, the pages rendered once, the store clients, the public
// tree. With arguments, one of the commands of kUsage runs instead.
#include <malloc.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/assets.h"
#include "common/quote.h"
#include "config/settings.h"
#include "dotenv/dotenv.h"
#include "http/server.h"
#include "http/static_files.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "secret/key_file.h"
#include "secret/key_set.h"
#include "secret/rotation.h"
#include "secret/tokens.h"
#include "store/client.h"
#include "store/delivery.h"
#include "store/readiness.h"
#include "store/routing.h"
#include "store/store.h"
#include "web/app_context.h"
#include "web/derivation_pool.h"
#include "web/dispatcher.h"
#include "web/page_cache.h"
#include "web/routes.h"
#include "web/security_headers.h"
#include "web/templates.h"

using namespace sablenote;

// A drain waits for the messages on their way: a take whose reply comes as late as it may, then
// one try to put it back.
static_assert(http::kPendingWorkLimit > store::kTakenReplyLimit + store::kPutBackTryLimit);

namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "  sablenote                                  serve, from the working directory\n"
    "  sablenote rotate-key                       make a new current key; the current one goes\n"
    "                                             first into the previous keys\n"
    "  sablenote rotate-key --add-previous FILE   put the key in FILE first into the previous\n"
    "                                             keys\n"
    "  sablenote rotate-key --promote FILE        make the key in FILE current; the current one\n"
    "                                             goes first into the previous keys\n"
    "  sablenote add-token NAME [--file FILE]     make an API token for NAME, add its digest to\n"
    "                                             FILE (default: CREATOR_TOKENS) and print it\n"
    "  sablenote --help                           this text\n"
    "\n"
    "rotate-key works on .encrypt-key and .encrypt-key.previous in the working directory (the\n"
    "service's, /var/lib/sablenote for the package), is safe beside a running service and prints\n"
    "no key. The service uses the new keys once reloaded (SIGHUP: systemctl reload sablenote) or\n"
    "restarted.\n"
    "\n"
    "add-token prints the token once, on standard output, and keeps only its digest: store it\n"
    "where its user can read it. The service knows it once reloaded or restarted.\n";

// `sablenote add-token NAME [--file FILE]`; its exit status.
int addToken(const std::vector<std::string_view>& args) {
  std::string file;
  if (args.size() == 4 && args[2] == "--file") {
    file = args[3];
  } else if (args.size() == 2) {
    // As the service finds it: the environment, else the working directory's .env.
    static_cast<void>(dotenv::Load());  // no .env is no failure: the environment may name it
    file = config::processEnv("CREATOR_TOKENS");
  } else {
    std::cerr << "sablenote: unknown arguments\n" << kUsage;
    return 2;
  }
  if (file.empty()) {
    std::cerr << "add-token: no token file: give --file FILE or set CREATOR_TOKENS\n";
    return 1;
  }
  auto token = secret::addToken(file, args[1]);
  if (!token) {
    std::cerr << "add-token: " << token.error().text << " (nothing changed)\n";
    return 1;
  }
  std::cout << *token << std::endl;
  std::cerr << "add-token: the token above is for " << quote(args[1]) << "; " << file
            << " holds its digest, and nothing else holds the token. Reload the service (SIGHUP) "
               "or restart it to use it.\n";
  return 0;
}

// Runs the command that `args` names; its exit status: 0 done, 1 failed, 2 not understood.
int runCommand(const std::vector<std::string_view>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (args[0] == "add-token") return addToken(args);
  if (args[0] == "rotate-key") {
    std::optional<secret::Rotation> rotation;
    std::string keyFile;
    if (args.size() == 1) {
      rotation = secret::Rotation::kNewKey;
    } else if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
      std::cout << kUsage;
      return 0;
    } else if (args.size() == 3 && args[1] == "--add-previous") {
      rotation = secret::Rotation::kAddPrevious;
    } else if (args.size() == 3 && args[1] == "--promote") {
      rotation = secret::Rotation::kPromote;
    }
    if (rotation) {
      if (args.size() == 3) keyFile = args[2];
      auto done = secret::rotateKeys(*rotation, keyFile);
      if (!done) {
        std::cerr << "rotate-key: " << done.error().text << '\n';
        return 1;
      }
      std::cout << *done << '\n';
      return 0;
    }
  }
  std::cerr << "sablenote: unknown arguments\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return runCommand(std::vector<std::string_view>(argv + 1, argv + argc));
  // A reload asked for during start-up finds the keys being read anyway: until the reload handler
  // is in place, SIGHUP must not end the process (its default action).
  std::signal(SIGHUP, SIG_IGN);

  // Buffers of 128 KiB and more (bodies, texts, sealed values) are mapped from the kernel and
  // handed back when freed. Left to itself, glibc would raise this bound after each large free
  // and keep later large buffers in its per-thread heaps, where freed bytes stay resident: the
  // body budget would then no longer bound the process's memory.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  // 1. The template set: a faulty build stops here, before anything is logged.
  auto tpl = web::parseTemplates(templateFolder());
  if (!tpl) {
    std::cerr << tpl.error().text << '\n';
    return 2;
  }

  // 2. The optional .env file, without replacing what the environment already holds.
  if (dotenv::Load()) log::line("No .env file to load");

  // 3-9. The settings.
  auto settings = config::readSettings();
  if (!settings) log::fatalLine(settings.error().text);

  // 10. The key text, read from the key file or made anew.
  auto encryptKey = secret::keyString();
  if (!encryptKey) log::fatal(encryptKey.error());
  if (auto bad = secret::checkKeyText(*encryptKey)) log::fatal(*bad);
  // With the previous keys, which only open: one key set for every lane, replaced by a reload.
  auto keySet = secret::loadKeySet(*encryptKey);
  if (!keySet) log::fatal(keySet.error());
  secret::KeyRing keys(std::move(*keySet));
  // The API tokens, when a token file is named: one set for every lane, replaced by a reload.
  std::optional<secret::TokenRing> tokens;
  if (!settings->creatorTokens.empty()) {
    auto tokenSet = secret::TokenSet::read(settings->creatorTokens);
    if (!tokenSet) log::fatal("CREATOR_TOKENS:", tokenSet.error());
    tokens.emplace(std::move(*tokenSet));
  }

  // The process entry: store clients, start line, public tree, routes, server.
  //
  // One lane per processor: an io_context run by one thread, with its own store client. A
  // connection stays on its lane, so its requests and their store commands never change threads.
  // Each lane's client has its own command limit (store::kTurnsPerLane).
  // With a metrics port, each lane counts into its own metrics, added up at each scrape.
  const unsigned lanes = std::max(1u, std::thread::hardware_concurrency());
  const bool counting = !settings->metricsPort.empty();
  std::deque<metrics::LaneMetrics> laneMetrics;
  std::vector<metrics::LaneMetrics*> counts(lanes, nullptr);
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<std::shared_ptr<store::Client>> redisSessions;
  for (unsigned i = 0; i < lanes; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
  }
  const store::ClientOptions redisOptions{.host = settings->redisHost,
                                          .port = settings->redisPort,
                                          .password = settings->redisPassword,
                                          .db = settings->redisDB,
                                          .clusterNodes = settings->redisClusterNodes,
                                          .waitReplicas = settings->redisWaitReplicas,
                                          .sentinels = settings->redisSentinels,
                                          .sentinelMaster = settings->redisSentinelMaster,
                                          .sentinelPassword = settings->redisSentinelPassword};
  // In cluster and sentinel modes, the slot map or the master's address is kept once, on the
  // first lane, and read by every lane's client (one subscription per sentinel for the process).
  std::shared_ptr<store::Routing> routing =
      store::Routing::make(contexts.front()->get_executor(), redisOptions);
  for (unsigned i = 0; i < lanes; ++i) {
    if (counting) counts[i] = &laneMetrics.emplace_back();
    store::ClientOptions options = redisOptions;
    options.metrics = counts[i];
    options.routing = routing;
    redisSessions.push_back(
        std::make_shared<store::Client>(contexts[i]->get_executor(), std::move(options)));
  }

  // SIGHUP reads both key files again and swaps the key set whole, and the token file likewise;
  // on any failure the keys or tokens in use stay. Handled on the first lane's thread;
  // connections are not touched.
  std::optional<boost::asio::signal_set> hangups(std::in_place, *contexts.front(), SIGHUP);
  std::function<void()> awaitHangup = [&] {
    hangups->async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (auto reloaded = secret::reloadKeySet()) {
        const std::size_t previous = (*reloaded)->previousCount();
        keys.replace(std::move(*reloaded));
        log::print(settings->appName, "keys reloaded: 1 current,", previous, "previous");
      } else {
        log::print(settings->appName, "keys not reloaded:", reloaded.error());
      }
      if (tokens) {
        if (auto reread = secret::TokenSet::read(settings->creatorTokens)) {
          const std::size_t count = (*reread)->size();
          tokens->replace(std::move(*reread));
          log::print(settings->appName, "tokens reloaded:", count, count == 1 ? "token" : "tokens");
        } else {
          log::print(settings->appName, "tokens not reloaded:", reread.error());
        }
      }
      awaitHangup();
    });
  };
  awaitHangup();

  log::print(settings->appName, "started and listen on port", settings->appPort, "...");

  auto publicTree = http::fileHandler(publicFolder(), "public");
  if (!publicTree) {
    std::cout << "[FATAL] when accessing public path: public | error : " << publicTree.error().text
              << std::endl;
    return 1;
  }

  // Pages depend only on the settings but for one slot: render them once, here.
  const web::PageOptions pageOptions{
      .revealByPost = settings->revealByPost,
      .passphrases = settings->passphrases,
      .passphraseAttempts = static_cast<int>(settings->passphraseAttempts)};
  auto pages = web::PageCache::build(*tpl, settings->appName, pageOptions);
  if (!pages) log::fatal(pages.error());

  // One per lane, all alike but for the store client. The handlers hold them by reference, and
  // adding to a deque never moves the elements already in it.
  const web::CreatorRules creators{
      .headerNamed = !settings->creatorHeader.empty(),
      .tokens = tokens ? &*tokens : nullptr,
      .rateLimit = settings->createRate ? settings->createRate->limit : 0,
      .rateWindow =
          settings->createRate ? settings->createRate->window : std::chrono::milliseconds{}};
  // Passphrase keys are derived off the lanes, at most one per processor at a time. Made only
  // when passphrases are on, and gone before the lanes' io_contexts, to which it posts.
  std::optional<web::DerivationPool> derivations;
  if (settings->passphrases) derivations.emplace(lanes);
  std::deque<web::AppContext> apps;
  std::deque<store::ReadinessProbe> probes;
  std::vector<http::Lane> serving;
  for (unsigned i = 0; i < lanes; ++i) {
    const auto& app = apps.emplace_back(web::AppContext{
        settings->debugMode, settings->appName, &keys, redisSessions[i].get(), *pages, counts[i],
        settings->maxLifetime, static_cast<std::size_t>(settings->maxMessageBytes), creators,
        settings->revealByPost, settings->passphrases,
        static_cast<int>(settings->passphraseAttempts), derivations ? &*derivations : nullptr});
    auto& probe = probes.emplace_back(*redisSessions[i]);
    serving.push_back(
        {.ctx = contexts[i].get(),
         .handler =
             [&app](http::Request request) { return web::indexHandler(std::move(request), app); },
         .ready = [&probe] { return probe.check(); },
         .metrics = counts[i]});
  }
  std::vector<const metrics::LaneMetrics*> scraped(laneMetrics.size());
  std::transform(laneMetrics.begin(), laneMetrics.end(), scraped.begin(),
                 [](const metrics::LaneMetrics& lane) { return &lane; });
  auto failure = http::serve(std::move(serving), settings->appPort, *publicTree,
                             {.drainOnSignals = true,
                              .shutdownTimeout = std::chrono::seconds(settings->shutdownTimeout),
                              .appName = settings->appName,
                              .metricsPort = settings->metricsPort,
                              .scrape = [scraped] { return metrics::scrape(scraped); },
                              .securityHeaders = web::securityHeaders(*pages),
                              .maxBodyMemory = static_cast<std::size_t>(settings->maxBodyMemory),
                              .pendingWork =
                                  [&redisSessions] {
                                    std::size_t pending = 0;
                                    for (const auto& client : redisSessions)
                                      pending += client->pending();
                                    return pending;
                                  },
                              .classify = web::classifyRoute,
                              .trustedProxies = settings->trustedProxies,
                              .creatorHeader = settings->creatorHeader});
  if (failure) log::fatal(*failure);

  // Drained after a stop signal. The clients and probes go first, while their io_contexts exist;
  // then the lanes, the first one last: it holds the listeners and timers that connections of the
  // other lanes may still refer to when their coroutines are destroyed.
  hangups.reset();
  derivations.reset();
  probes.clear();
  redisSessions.clear();
  routing.reset();  // its subscriptions end with the first lane's io_context
  while (!contexts.empty()) contexts.pop_back();
  return 0;
}
