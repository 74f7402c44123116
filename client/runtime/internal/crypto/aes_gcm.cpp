/*
 * Encrypts and decrypts with AES-256-GCM through OpenSSL's EVP interface. Sealing returns the
 * ciphertext with the tag appended; opening expects that layout and returns plaintext only after
 * the tag has matched. The nonce is not part of the output: the caller has to keep it and must not
 * use it for two messages under one key. Bad sizes and a failed tag come back as errors, while
 * other OpenSSL failures throw.
 */
#include "client/runtime/internal/crypto/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>
#include <stdexcept>

#include "client/runtime/internal/crypto/codes.h"
#include "client/runtime/internal/crypto/secure.h"

namespace vantora::crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL failures with valid sizes come only from allocation or a broken library: faults.
void EvpOk(int ok, const char* what) {
  if (ok != 1) throw std::logic_error(std::string("openssl: ") + what + " failed");
}

CipherCtx NewCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

Status CheckSizes(ByteView key, ByteView nonce, size_t data_size) {
  // EVP takes lengths as int, so larger data is refused here and the later casts cannot overflow.
  if (key.size() != kAes256KeySize || nonce.size() != kGcmNonceSize ||
      data_size > static_cast<size_t>(std::numeric_limits<int>::max() - 64)) {
    return Error(kInvalidInput);
  }
  return OkStatus();
}

}  // namespace

Result<Bytes> Aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext,
                            ByteView associated_data) {
  if (auto st = CheckSizes(key, nonce, plaintext.size()); !st) return st.error();
  if (associated_data.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Error(kInvalidInput);
  }
  CipherCtx ctx = NewCtx();
  EvpOk(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()),
        "EVP_EncryptInit_ex");
  int len = 0;
  // A null output pointer marks the input as associated data: it goes into the tag but not into
  // the output. It has to be fed in before the plaintext.
  if (!associated_data.empty()) {
    EvpOk(EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                            static_cast<int>(associated_data.size())),
          "EVP_EncryptUpdate(aad)");
  }
  Bytes out(plaintext.size() + kGcmTagSize);
  size_t written = 0;
  if (!plaintext.empty()) {
    EvpOk(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                            static_cast<int>(plaintext.size())),
          "EVP_EncryptUpdate");
    written = static_cast<size_t>(len);
  }
  // GCM has no padding, so this adds no bytes; it completes the tag, which can be fetched only
  // afterwards.
  EvpOk(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len), "EVP_EncryptFinal_ex");
  written += static_cast<size_t>(len);
  EvpOk(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                            out.data() + written),
        "EVP_CTRL_GCM_GET_TAG");
  out.resize(written + kGcmTagSize);
  return out;
}

Result<Bytes> Aes256GcmOpen(ByteView key, ByteView nonce, ByteView sealed,
                            ByteView associated_data) {
  if (auto st = CheckSizes(key, nonce, sealed.size()); !st) return st.error();
  // Without the size check the subtraction below would wrap around for short input. A length of
  // exactly the tag size is valid and opens to an empty plaintext.
  if (sealed.size() < kGcmTagSize ||
      associated_data.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Error(kInvalidInput);
  }
  const ByteView ciphertext = sealed.first(sealed.size() - kGcmTagSize);
  const ByteView tag = sealed.last(kGcmTagSize);
  CipherCtx ctx = NewCtx();
  EvpOk(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()),
        "EVP_DecryptInit_ex");
  int len = 0;
  if (!associated_data.empty()) {
    EvpOk(EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                            static_cast<int>(associated_data.size())),
          "EVP_DecryptUpdate(aad)");
  }
  Bytes out(ciphertext.size() + kGcmTagSize);
  size_t written = 0;
  if (!ciphertext.empty()) {
    EvpOk(EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(),
                            static_cast<int>(ciphertext.size())),
          "EVP_DecryptUpdate");
    written = static_cast<size_t>(len);
  }
  // The tag buffer is only read, but the control call takes a non-const pointer.
  EvpOk(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                            const_cast<uint8_t*>(tag.data())),
        "EVP_CTRL_GCM_SET_TAG");
  // The tag is compared here. Until it matches, out holds unverified plaintext, which is wiped on
  // failure instead of returned. The OpenSSL error queue is cleared so that later calls on this
  // thread do not find a stale entry.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) {
    ERR_clear_error();
    SecureWipe(std::span<uint8_t>(out));
    return Error(kAuthenticationFailed);
  }
  written += static_cast<size_t>(len);
  out.resize(written);
  return out;
}

}  // namespace vantora::crypto
