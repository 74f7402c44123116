#include <openssl/hmac.h>

#include <stdexcept>

#include "client/runtime/internal/crypto/mac.h"

namespace vantora::crypto {

HmacSha256Tag HmacSha256(ByteView key, ByteView data) {
  HmacSha256Tag tag{};
  unsigned int len = 0;
  // A non-null key pointer even for an empty key: OpenSSL treats a null key as "reuse".
  static const uint8_t kEmpty = 0;
  const uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), data.data(), data.size(),
           tag.data(), &len) == nullptr ||
      len != tag.size()) {
    throw std::logic_error("openssl: HMAC-SHA256 failed");
  }
  return tag;
}

}  // namespace vantora::crypto
