// The Lua scripts that the store sends with "eval", in one place: the command table (command.h)
// tells them apart by their text, since whether a script may run twice is the script's own.
#pragma once

#include <string_view>

namespace sablenote::store {

// A put-back, at most once (delivery.h). KEYS[1]: the message; KEYS[2]: the token of its take.
// ARGV[1]: the sealed value; ARGV[2]: its lifetime in ms, "0" for none; ARGV[3]: how long the token
// is kept, in ms. The token goes first, NX: a second run of the same put-back (a retry after a
// lost reply) finds it and writes nothing, so a message taken meanwhile never comes back. Answers
// 1 (put back), 0 (another value holds its place) or -1 (this put-back had already run). May run
// twice.
inline constexpr std::string_view kPutBackScript =
    "if not redis.call('set', KEYS[2], '1', 'nx', 'px', ARGV[3]) then return -1 end\n"
    "local set\n"
    "if ARGV[2] == '0' then set = redis.call('set', KEYS[1], ARGV[1], 'nx')\n"
    "else set = redis.call('set', KEYS[1], ARGV[1], 'nx', 'px', ARGV[2]) end\n"
    "if set then return 1 end\n"
    "return 0\n";

// Takes a message that fits in the room its reader made, in one step. KEYS[1]: the message;
// ARGV[1]: the largest sealed value, in bytes, that the reader has room for. Answers nil when
// nothing is stored; the value's size, taking nothing, when it is larger than that; otherwise
// {lifetime left in ms ("pttl": -1 for none, -3 when it could not be read, an ACL that denies it
// say), value}, and the value is gone ("getdel"). Only the "getdel" decides who takes it: of two
// readers, one finds nil. A retry after a lost reply would lose the message: it must not run twice.
inline constexpr std::string_view kTakeScript =
    "local size = redis.call('strlen', KEYS[1])\n"
    "if size == 0 then return false end\n"
    "if size > tonumber(ARGV[1]) then return size end\n"
    "local left = redis.pcall('pttl', KEYS[1])\n"
    "if type(left) ~= 'number' then left = -3 end\n"
    "return {left, redis.call('getdel', KEYS[1])}\n";

// Counts a creation and creates it, in one step: KEYS[1] the count, ARGV[1] its limit, ARGV[2]
// its window in ms; KEYS[2] the message, ARGV[3] its sealed value, ARGV[4...] the words of its
// lifetime ("ex" 3600). Answers the count; above the limit, nothing was stored. Must not run
// twice: it would count one creation twice.
inline constexpr std::string_view kCountAndSetScript =
    "local n = redis.call('incr', KEYS[1]) "
    "redis.call('pexpire', KEYS[1], ARGV[2]) "
    "if n <= tonumber(ARGV[1]) then redis.call('set', KEYS[2], ARGV[3], unpack(ARGV, 4)) end "
    "return n";

}  // namespace sablenote::store
