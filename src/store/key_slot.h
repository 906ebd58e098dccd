// keySlot: the Redis Cluster slot of a key.
//
// CRC16 (XMODEM: polynomial 0x1021, initial value 0, no reflection) of the key modulo 16384. When
// the key holds a "{...}" with at least one byte between the first "{" and the next "}", only
// those bytes are hashed (a hash tag), so that related keys share a slot. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace sablenote::store {

inline constexpr std::uint16_t kSlotCount = 16384;

// The slot of `key`, from 0 to kSlotCount - 1.
std::uint16_t keySlot(std::string_view key);

}  // namespace sablenote::store
