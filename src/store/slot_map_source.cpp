/*
 * Builds a table from hash slot to master address out of a "cluster slots" reply, and finds in it
 * the address for a command's key. A fetch gathers candidate nodes and hands them to firstAnswer
 * with a coroutine that connects, asks and parses, so a malformed map is an error of that one
 * node, just like a failed connect. The winning map replaces the old one in a copy of the current
 * snapshot, which is then published. A map is filled in before it is shared and is const from then
 * on.
 */
#include "store/slot_map_source.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/address.h"
#include "store/ask_round.h"
#include "store/command.h"

namespace sablenote::store {

namespace {

// "cluster slots" answers one array per range: start, end, then the master (host, port, id...)
// and its replicas. The map they make, or a failure when the reply is not one.
Result<std::shared_ptr<const SlotMap>> parseSlots(const Reply& slots, const std::string& from) {
  const Error bad{"redis: cluster: unexpected slot map from " + from};
  if (slots.kind != Reply::Kind::kArray) return bad;
  auto map = std::make_shared<SlotMap>();
  for (const Reply& range : slots.elements) {
    if (range.kind != Reply::Kind::kArray || range.elements.size() < 3) return bad;
    const Reply& first = range.elements[0];
    const Reply& last = range.elements[1];
    const Reply& master = range.elements[2];
    // These bounds keep the slot loop below inside the table: with 0 <= first <= last <
    // kSlotCount, each index it writes is valid.
    if (first.kind != Reply::Kind::kInteger || last.kind != Reply::Kind::kInteger ||
        first.integer < 0 || last.integer >= kSlotCount || first.integer > last.integer ||
        master.kind != Reply::Kind::kArray || master.elements.size() < 2 ||
        master.elements[0].kind != Reply::Kind::kString ||
        master.elements[1].kind != Reply::Kind::kInteger) {
      return bad;
    }
    std::string host = master.elements[0].text;
    // The node may not know its own host name; the host it was reached at stands in, with the port
    // from the reply. Asked at "node-a:7000" and told port 7001, the master becomes "node-a:7001".
    if (host.empty() || host == "?") host = splitAddress(from)->host;
    std::string address = host + ":" + std::to_string(master.elements[1].integer);
    auto& masters = map->masters;
    auto known = std::find(masters.begin(), masters.end(), address);
    if (known == masters.end()) known = masters.insert(masters.end(), std::move(address));
    // Positions are stored plus one, as route reads 0 as a slot without a master. A master with
    // several ranges is listed once: if "a" serves 0-99 and 200-299 and "b" 100-199, the slots
    // hold 1, 2 and 1.
    const auto index = static_cast<std::uint16_t>(known - masters.begin() + 1);
    for (long long slot = first.integer; slot <= last.integer; ++slot) map->slots[slot] = index;
  }
  // An empty array passes the loop above, but a map without masters could route nothing.
  if (map->masters.empty()) return Error{"redis: cluster: " + from + " serves no slot"};
  return std::shared_ptr<const SlotMap>(std::move(map));
}

}  // namespace

std::optional<std::string> SlotMap::route(const std::vector<std::string>& args) const {
  if (masters.empty()) return std::nullopt;
  const auto key = keyOf(args);  // a command without a key goes to any master
  if (!key) return masters.front();
  const std::uint16_t index = slots[keySlot(*key)];
  if (index == 0) return std::nullopt;
  return masters[index - 1];
}

SlotMapSource::SlotMapSource(asio::any_io_executor home, ClientOptions options)
    : Routing(std::move(home), std::move(options), "redis: cluster: slot map: ") {}

asio::awaitable<Status> SlotMapSource::fetch() {
  // The masters known, then the seeds: any node of the cluster knows the whole map.
  std::vector<std::string> candidates;
  if (auto map = current()->map) candidates = map->masters;
  for (const auto& seed : options_.clusterNodes) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
      candidates.push_back(seed);
    }
  }
  auto askOne = [self = std::static_pointer_cast<SlotMapSource>(shared_from_this())](
                    const std::string& address,
                    Links& links) -> asio::awaitable<Result<std::shared_ptr<const SlotMap>>> {
    if (self->stopped_) co_return Error{"redis: client closed"};
    // One deadline covers both the connect and the reply.
    const auto deadline = Clock::now() + kSlotsDeadline;
    auto link = co_await openConnection(
        self->home_,
        endpointOf(address, self->options_.password, "redis: connect " + address + ": "), deadline);
    if (!link) co_return link.error();
    links.add(*link);
    const std::vector<std::string> command{"cluster", "slots"};
    auto reply = co_await ask(**link, command, deadline);
    (*link)->close();
    if (!reply) co_return reply.error();
    co_return parseSlots(*reply, address);
  };
  auto won = co_await firstAnswer<std::shared_ptr<const SlotMap>>(home_, candidates, askOne);
  if (stopped_) co_return Error{"redis: client closed"};
  if (!won) co_return Error{"redis: cluster: no slot map (" + won.error().text + ")"};
  // Copied after the wait, not before it, so that whatever was published meanwhile is kept and
  // only the map changes.
  RoutingSnapshot next = *current();
  next.map = std::move(won->value);
  publish(std::move(next));
  co_return Ok{};
}

}  // namespace sablenote::store
