// The key set: the current key, which seals, and the previous keys, which only open.
//
// A KeySet is immutable once made and may be read from any number of threads. The service holds
// its key set in one KeyRing; each request takes one snapshot of it (KeyRing::load) and uses that
// snapshot for the whole request, so a reload that swaps the set never changes keys under a
// request in progress. The keys are held decoded; neither a key nor a text is ever logged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "secret/cipher.h"

namespace sablenote::secret {

// Which key opened a sealed text.
enum class OpenedWith { kNone, kCurrent, kPrevious };

struct OpenedMessage {
  std::string text;  // empty unless opened
  OpenedWith key = OpenedWith::kNone;
};

class KeySet {
 public:
  // From key texts (see key_file.h), each of which decodes to 16, 24 or 32 bytes: the current
  // one and the previous ones in the order opening tries them. Invalid texts are refused.
  static Result<std::shared_ptr<const KeySet>> fromKeyTexts(
      std::string_view currentKeyText, const std::vector<std::string>& previousKeyTexts);

  // One key text as the only key, unchecked: it seals and opens as encrypt() and decrypt() do
  // with it (an invalid size fails each time, with the key-size line). For tests and tools.
  static std::shared_ptr<const KeySet> single(std::string_view keyText);

  // Seals with the current key under `nonce` (see encrypt() in cipher.h for the REQUIRES).
  Result<std::string> seal(std::string_view text,
                           std::span<const std::uint8_t, kNonceSize> nonce) const;

  // Opens with the current key, then each previous key in order; the first that authenticates
  // wins. With the current key this costs one opening, as with a single key. None opens it: one
  // "cipher: message authentication failed" line, and OpenedWith::kNone.
  OpenedMessage open(std::string_view sealedText) const;

  std::size_t previousCount() const { return keys_.size() - 1; }

 private:
  explicit KeySet(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  std::vector<std::string> keys_;  // decoded; the current key first
};

using KeySnapshot = std::shared_ptr<const KeySet>;

// The process's key set, replaced whole by a reload and read by every lane. Thread-safe.
class KeyRing {
 public:
  explicit KeyRing(KeySnapshot keys) : keys_(std::move(keys)) {}
  KeyRing(const KeyRing&) = delete;
  KeyRing& operator=(const KeyRing&) = delete;

  // The key set now; a request takes it once. Never null.
  KeySnapshot load() const { return keys_.load(std::memory_order_acquire); }
  // REQUIRES: `keys` is not null.
  void replace(KeySnapshot keys) { keys_.store(std::move(keys), std::memory_order_release); }

 private:
  std::atomic<KeySnapshot> keys_;
};

}  // namespace sablenote::secret
