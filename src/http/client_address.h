// Who the client of a request is, behind the proxies that the settings trust.
//
// The peer of a connection is the client unless it is a trusted proxy. A trusted proxy speaks for
// the client in "X-Forwarded-For", where each proxy on the way appends the address it received
// the request from: only the entries that trusted proxies appended can be believed, so the
// client is the right-most entry that is not itself trusted (the proxy it reached first). A
// client can write whatever it likes to the left of that entry, and it is never read. Pure
// functions; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "common/ip_address.h"

namespace sablenote::http {

// The client of a request that `peer` sent with the X-Forwarded-For field values `forwardedFor`
// (every such field, in order; their entries are comma-separated):
// - `peer`, when it is in none of `trusted` (its X-Forwarded-For is not read);
// - else the right-most entry that is in none of `trusted`;
// - else, when an entry is not an address, the entry right of it (or `peer`): nothing beyond a
//   malformed entry is believed;
// - else (every entry trusted, or none) the left-most entry, or `peer` when there is none.
IpAddress clientAddress(const IpAddress& peer, const std::vector<std::string_view>& forwardedFor,
                        const std::vector<AddressBlock>& trusted);

}  // namespace sablenote::http
