#include "secret/digest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace sablenote::secret {

static_assert(kSha256Bytes == SHA256_DIGEST_LENGTH);

namespace {

// SHA-256, fetched from the provider once for the process: EVP_sha256() makes every digest look
// its implementation up again, under a lock (about 3,000 instructions a request with CREATE_RATE
// or a token). Kept until the process ends; EVP_sha256() should the fetch fail.
const EVP_MD* sha256Method() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

Sha256 sha256(std::string_view bytes) {
  Sha256 digest;
  // One-shot digest: no context to own, and SHA-256 cannot fail on a readable buffer.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, sha256Method(), nullptr);
  return digest;
}

std::string sha256Base64(std::string_view bytes) {
  const Sha256 digest = sha256(bytes);
  // Base64 of 32 bytes: 44 characters, and EVP_EncodeBlock writes a terminating NUL after them.
  char text[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), digest.data(), SHA256_DIGEST_LENGTH);
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace sablenote::secret
