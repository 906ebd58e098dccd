#include "secret/cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "log/log.h"
#include "secret/hex.h"
#include "secret/random.h"

namespace sablenote::secret {
namespace {

constexpr std::string_view kAuthenticationFailed = "cipher: message authentication failed";

// EVP_DecryptUpdate takes an int length; longer texts go through in chunks (GCM is a stream
// mode, so every chunk gives exactly as many bytes as it takes).
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
// Sealing passes the ciphertext through a stack buffer of this size on its way to hex.
constexpr std::size_t kSealChunk = 16 * 1024;

// Owns one EVP_CIPHER_CTX for the length of one operation.
class CipherContext {
 public:
  CipherContext() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx_); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;

  explicit operator bool() const { return ctx_ != nullptr; }
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// The AES-GCM implementation for a key of `keyBytes` bytes, or null. Fetched once per process
// (an implicit fetch on every init would cost a provider lookup per message); the fetched
// objects are immutable and shared by all threads.
const EVP_CIPHER* gcmCipher(std::size_t keyBytes) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  switch (keyBytes) {
    case 16:
      return aes128;
    case 24:
      return aes192;
    case 32:
      return aes256;
    default:
      return nullptr;
  }
}

// The text of the failure of `what`, with OpenSSL's reason when it left one; clears the
// thread's OpenSSL error queue so that no stale error reaches a later call.
std::string openSslError(std::string_view what) {
  std::string text = "cipher: ";
  text.append(what);
  if (unsigned long code = ERR_peek_last_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text.append(": ").append(reason);
  }
  ERR_clear_error();
  return text;
}

std::string keySizeError(std::size_t keyBytes) {
  return "cipher: invalid key size " + std::to_string(keyBytes);
}

Error logged(Error error) {
  log::line(error.text);
  return error;
}

unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
std::string_view charsOf(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

// Deciphers `size` bytes at `bytes` in place (EVP allows an output that is exactly the input).
bool decipherInPlace(EVP_CIPHER_CTX* ctx, unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    const int chunk = static_cast<int>(std::min(size, kMaxChunk));
    int written = 0;
    if (EVP_DecryptUpdate(ctx, bytes, &written, bytes, chunk) != 1 || written != chunk) {
      return false;
    }
    bytes += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
  return true;
}

enum class Opening {
  kOpened,    // authenticated: the text is where the ciphertext was
  kRejected,  // not sealed under this key (or changed); the bytes are garbled
  kFailed,    // the cipher could not be set up; logged
};

// Opens `sealed` (nonce | ciphertext | tag, at least nonce + tag bytes) under `key`, in place:
// the text is deciphered over the ciphertext, one buffer for the whole operation. A rejection
// is not logged here: the caller may have another key to try.
Opening openInPlace(std::string& sealed, std::string_view key) {
  const EVP_CIPHER* cipher = gcmCipher(key.size());
  if (cipher == nullptr) {
    log::line(isValidKeySize(key.size()) ? openSslError("AES-GCM unavailable")
                                         : keySizeError(key.size()));
    return Opening::kFailed;
  }
  const std::size_t n = sealed.size() - kNonceSize - kTagSize;
  unsigned char* nonce = bytesOf(sealed);
  unsigned char* ciphertext = nonce + kNonceSize;
  unsigned char* tag = ciphertext + n;

  CipherContext ctx;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, bytesOf(key), nonce, nullptr) != 1 ||
      !decipherInPlace(ctx.get(), ciphertext, n) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int{kTagSize}, tag) != 1) {
    log::line(openSslError("opening failed"));
    return Opening::kFailed;
  }
  int finalBytes = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), ciphertext + n, &finalBytes) != 1 || finalBytes != 0) {
    ERR_clear_error();
    return Opening::kRejected;
  }
  return Opening::kOpened;
}

}  // namespace

Result<std::string> encrypt(std::string_view stringToEncrypt, std::string_view keyString) {
  std::array<std::uint8_t, kNonceSize> nonce;
  if (Status drawn = secureRandom(nonce); !drawn) return logged(drawn.error());
  return encrypt(stringToEncrypt, keyString, nonce);
}

Result<std::string> encrypt(std::string_view stringToEncrypt, std::string_view keyString,
                            std::span<const std::uint8_t, kNonceSize> nonce) {
  const std::string key = hexDecode(keyString);
  if (!isValidKeySize(key.size())) return logged(Error{keySizeError(key.size())});
  return encryptWithKey(stringToEncrypt, key, nonce);
}

Result<std::string> encryptWithKey(std::string_view stringToEncrypt, std::string_view key,
                                   std::span<const std::uint8_t, kNonceSize> nonce) {
  const EVP_CIPHER* cipher = gcmCipher(key.size());
  if (!isValidKeySize(key.size())) return logged(Error{keySizeError(key.size())});
  if (cipher == nullptr) return logged(Error{openSslError("AES-GCM unavailable")});

  CipherContext ctx;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, bytesOf(key), nonce.data(), nullptr) != 1) {
    return logged(Error{openSslError("sealing failed")});
  }

  // The sealed text is written straight into its one buffer: the ciphertext goes through a small
  // stack buffer, chunk by chunk, and only its hex digits are stored.
  const std::size_t n = stringToEncrypt.size();
  std::string sealed(sealedSize(n), '\0');
  char* out = hexEncodeTo(charsOf(nonce.data(), kNonceSize), sealed.data());
  std::array<unsigned char, kSealChunk> chunk;
  for (std::size_t done = 0; done < n;) {
    const int size = static_cast<int>(std::min(n - done, kSealChunk));
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), chunk.data(), &written, bytesOf(stringToEncrypt) + done,
                          size) != 1 ||
        written != size) {
      return logged(Error{openSslError("sealing failed")});
    }
    out = hexEncodeTo(charsOf(chunk.data(), std::size_t(size)), out);
    done += std::size_t(size);
  }
  std::array<unsigned char, kTagSize> tag;
  int finalBytes = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), chunk.data(), &finalBytes) != 1 || finalBytes != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int{kTagSize}, tag.data()) != 1) {
    return logged(Error{openSslError("sealing failed")});
  }
  hexEncodeTo(charsOf(tag.data(), kTagSize), out);
  return sealed;
}

std::string decrypt(std::string_view encryptedString, std::string_view keyString) {
  const std::string key = hexDecode(keyString);
  if (!isValidKeySize(key.size())) {
    log::line(keySizeError(key.size()));
    return {};
  }
  auto opened = decryptWithAny(encryptedString, std::span<const std::string>(&key, 1));
  return opened ? std::move(opened->text) : std::string();
}

std::optional<OpenedText> decryptWithAny(std::string_view encryptedString,
                                         std::span<const std::string> keys) {
  std::string sealed = hexDecode(encryptedString);
  if (sealed.size() < kNonceSize + kTagSize) {
    log::line(kAuthenticationFailed);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A rejected attempt deciphered the bytes in place: the next key starts from the stored text
    // again. The first key, the common case, decodes it only once.
    if (i > 0) sealed = hexDecode(encryptedString);
    switch (openInPlace(sealed, keys[i])) {
      case Opening::kOpened: {
        const std::size_t n = sealed.size() - kNonceSize - kTagSize;
        sealed.erase(0, kNonceSize);
        sealed.resize(n);
        return OpenedText{.text = std::move(sealed), .keyIndex = i};
      }
      case Opening::kFailed:
        return std::nullopt;
      case Opening::kRejected:
        break;
    }
  }
  log::line(kAuthenticationFailed);
  return std::nullopt;
}

std::optional<std::string> openQuietly(std::string_view encryptedString, std::string_view key) {
  std::string sealed = hexDecode(encryptedString);
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  if (openInPlace(sealed, key) != Opening::kOpened) return std::nullopt;
  const std::size_t n = sealed.size() - kNonceSize - kTagSize;
  sealed.erase(0, kNonceSize);
  sealed.resize(n);
  return sealed;
}

}  // namespace sablenote::secret
