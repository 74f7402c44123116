/*
 * Compares and wipes byte ranges through OpenSSL, handling empty ranges before any OpenSSL call.
 */
#include "client/runtime/internal/crypto/secure.h"

#include <openssl/crypto.h>

namespace vantora::crypto {

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // CRYPTO_memcmp takes one length for both sides, so unequal sizes must return first.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecureWipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void SecureWipe(std::span<char> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace vantora::crypto
