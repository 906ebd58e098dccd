// API tokens: who may create messages from a script, and the token file that names them.
//
// The token file (CREATOR_TOKENS) holds one line per token, "name:<64 hex digits>", the digits
// being the SHA-256 digest of the token's text; blank lines and lines starting with "#" are
// ignored. The tokens themselves are never stored: `addToken` draws one, keeps its digest and
// hands it out once. A TokenSet is immutable once made and may be read from any number of
// threads; the service holds its set in one TokenRing, which a reload replaces whole. Neither a
// token nor a line's digest ever appears in an error text.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "secret/digest.h"

namespace sablenote::secret {

// The random bytes of a new token; its text is their 64 lower-case hex digits.
inline constexpr std::size_t kTokenBytes = 32;
// The longest creator name, whether given by a token's line or by a login proxy's header.
inline constexpr std::size_t kMaxCreatorName = 256;

// A name that a token's line can hold: 1 to kMaxCreatorName bytes, no control byte, no ":", no
// blank first or last, and not starting with "#" (the line would read as a comment).
bool isValidTokenName(std::string_view name);

class TokenSet {
 public:
  // The tokens of a token file's `content`. Fails on the first line that is not a comment, not
  // blank and not "name:<64 hex digits>" with a valid name, naming `fileName` and the line:
  // "tokens line 3: expected name:<SHA-256 of the token in 64 hex digits>".
  static Result<std::shared_ptr<const TokenSet>> parse(std::string_view content,
                                                       std::string_view fileName);
  // The tokens of the file `fileName`; a missing or unreadable file fails.
  static Result<std::shared_ptr<const TokenSet>> read(const std::string& fileName);

  // The name of the line whose digest is that of `token`, or none. Every line is compared, each
  // in constant time, so the time taken tells nothing of which line matched or how closely.
  std::optional<std::string> nameOf(std::string_view token) const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    Sha256 digest{};
  };
  explicit TokenSet(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  std::vector<Entry> entries_;
};

using TokenSnapshot = std::shared_ptr<const TokenSet>;

// The process's token set, replaced whole by a reload and read by every lane. Thread-safe.
class TokenRing {
 public:
  explicit TokenRing(TokenSnapshot tokens) : tokens_(std::move(tokens)) {}
  TokenRing(const TokenRing&) = delete;
  TokenRing& operator=(const TokenRing&) = delete;

  // Never null.
  TokenSnapshot load() const { return tokens_.load(std::memory_order_acquire); }
  // REQUIRES: `tokens` is not null.
  void replace(TokenSnapshot tokens) {
    tokens_.store(std::move(tokens), std::memory_order_release);
  }

 private:
  std::atomic<TokenSnapshot> tokens_;
};

// Draws a new token for `name`, appends its line to the file `fileName` (made when missing) and
// returns the token's text, which is then nowhere else. The file is replaced through a temporary
// file (common/replace_file.h): owner-only, owned like the file it replaces, or, when root makes
// a new one, like its directory (the service's). Writers of one directory take turns. Fails,
// leaving the file as it was, on an invalid name, a file that cannot be read or written, or a
// file with a malformed line (named as TokenSet::parse names it).
Result<std::string> addToken(const std::string& fileName, std::string_view name);

}  // namespace sablenote::secret
