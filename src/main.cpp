// The start-up sequence, in its order, and nothing else. Every later request only reads what is
// built here: the settings, the key text, the pages rendered once, the store clients, the public
// tree.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "common/assets.h"
#include "config/settings.h"
#include "dotenv/dotenv.h"
#include "http/server.h"
#include "http/static_files.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "secret/key_file.h"
#include "store/client.h"
#include "store/readiness.h"
#include "store/store.h"
#include "web/app_context.h"
#include "web/dispatcher.h"
#include "web/page_cache.h"
#include "web/routes.h"
#include "web/security_headers.h"
#include "web/templates.h"

using namespace sablenote;

int main() {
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
    if (counting) counts[i] = &laneMetrics.emplace_back();
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    redisSessions.push_back(std::make_shared<store::Client>(
        contexts.back()->get_executor(),
        store::ClientOptions{.host = settings->redisHost,
                             .port = settings->redisPort,
                             .password = settings->redisPassword,
                             .db = settings->redisDB,
                             .metrics = counts[i],
                             .clusterNodes = settings->redisClusterNodes,
                             .waitReplicas = settings->redisWaitReplicas,
                             .sentinels = settings->redisSentinels,
                             .sentinelMaster = settings->redisSentinelMaster,
                             .sentinelPassword = settings->redisSentinelPassword}));
  }

  log::print(settings->appName, "started and listen on port", settings->appPort, "...");

  auto publicTree = http::fileHandler(publicFolder(), "public");
  if (!publicTree) {
    std::cout << "[FATAL] when accessing public path: public | error : " << publicTree.error().text
              << std::endl;
    return 1;
  }

  // Pages depend only on the settings but for one slot: render them once, here.
  auto pages = web::PageCache::build(*tpl, settings->appName);
  if (!pages) log::fatal(pages.error());

  // One per lane, all alike but for the store client. The handlers hold them by reference, and
  // adding to a deque never moves the elements already in it.
  std::deque<web::AppContext> apps;
  std::deque<store::ReadinessProbe> probes;
  std::vector<http::Lane> serving;
  for (unsigned i = 0; i < lanes; ++i) {
    const auto& app = apps.emplace_back(web::AppContext{settings->debugMode, settings->appName,
                                                        *encryptKey, redisSessions[i].get(), *pages,
                                                        counts[i], settings->maxLifetime});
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
                              .classify = web::classifyRoute});
  if (failure) log::fatal(*failure);

  // Drained after a stop signal. The clients and probes go first, while their io_contexts exist;
  // then the lanes, the first one last: it holds the listeners and timers that connections of the
  // other lanes may still refer to when their coroutines are destroyed.
  probes.clear();
  redisSessions.clear();
  while (!contexts.empty()) contexts.pop_back();
  return 0;
}
