/*
 * Keeps the decoded keys in one vector whose order carries the meaning: slot 0 is the current key,
 * which seals, and opening tries the others after it. Both factories put the current key in, so
 * front() always has an element.
 */
#include "secret/key_set.h"

#include "secret/hex.h"

namespace sablenote::secret {

Result<std::shared_ptr<const KeySet>> KeySet::fromKeyTexts(
    std::string_view currentKeyText, const std::vector<std::string>& previousKeyTexts) {
  std::vector<std::string> keys;
  keys.reserve(1 + previousKeyTexts.size());
  keys.push_back(hexDecode(currentKeyText));
  for (const std::string& text : previousKeyTexts) keys.push_back(hexDecode(text));
  // hexDecode reports no error, so the decoded size is what is judged here. The index doubles as
  // the number in the message: slot 2 is "previous key 2".
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!isValidKeySize(keys[i].size())) {
      return Error{(i == 0 ? std::string("current key") : "previous key " + std::to_string(i)) +
                   " decodes to " + std::to_string(keys[i].size()) +
                   " bytes, expected 16, 24 or 32"};
    }
  }
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<const KeySet>(new KeySet(std::move(keys)));
}

std::shared_ptr<const KeySet> KeySet::single(std::string_view keyText) {
  return std::shared_ptr<const KeySet>(new KeySet({hexDecode(keyText)}));
}

Result<std::string> KeySet::seal(std::string_view text,
                                 std::span<const std::uint8_t, kNonceSize> nonce) const {
  return encryptWithKey(text, keys_.front(), nonce);
}

OpenedMessage KeySet::open(std::string_view sealedText) const {
  auto opened = decryptWithAny(sealedText, keys_);
  if (!opened) return {};
  return {.text = std::move(opened->text),
          .key = opened->keyIndex == 0 ? OpenedWith::kCurrent : OpenedWith::kPrevious};
}

}  // namespace sablenote::secret
