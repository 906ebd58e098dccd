// SlotMapSource: the Routing (routing.h) of a Redis Cluster: the slot map, fetched with "cluster
// slots" from the masters known and the seeds, staggered (ask_round.h), the first good answer
// taken. A cluster without a map fetches whenever asked; once it has one, fetches are kFetchGap
// apart, and the map in hand answers within the gap even when the last fetch failed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "store/client.h"
#include "store/routing.h"

namespace sablenote::store {

class SlotMapSource final : public Routing {
 public:
  // REQUIRES: `options.clusterNodes` is not empty.
  SlotMapSource(boost::asio::any_io_executor home, ClientOptions options);

 private:
  // "cluster slots" from the known masters and the seeds, the first good answer.
  boost::asio::awaitable<Status> fetch() override;
  bool paced() const override { return current()->map != nullptr; }
  // The map in hand serves until the next fetch.
  Status withinGap(const Status&) const override { return Ok{}; }
};

}  // namespace sablenote::store
