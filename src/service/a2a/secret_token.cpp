/*
 * Makes, digests and compares secrets with OpenSSL, in three functions that share no state.
 */
#include "service/a2a/secret_token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace orbana::a2a {

std::string new_secret_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // A token guessable by anyone would open the callback routes to them;
    // there is no safe way to go on.
    std::fputs("a2a: no random bytes for a secret token\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high half of the byte comes first: 0xa7 is written as "a7".
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::string secret_digest(std::string_view secret) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

bool secrets_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both sides, so the lengths must match before it runs.
  if (a.size() != b.size()) return false;
  // An empty view may hold a null data pointer, so two empty texts are settled before it.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orbana::a2a
