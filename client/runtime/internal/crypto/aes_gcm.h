// AES-256-GCM authenticated encryption with a 12-byte nonce and a 16-byte tag appended to the
// ciphertext.
#pragma once

#include <cstddef>

#include "client/runtime/internal/crypto/bytes.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::crypto {

inline constexpr size_t kAes256KeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Returns ciphertext || tag. A key or nonce of the wrong size is kInvalidInput. The caller owns
// nonce uniqueness: a nonce must never repeat under one key.
Result<Bytes> Aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext,
                            ByteView associated_data = {});
// Opens ciphertext || tag. Wrong sizes are kInvalidInput; any failed check is
// kAuthenticationFailed and no plaintext is released.
Result<Bytes> Aes256GcmOpen(ByteView key, ByteView nonce, ByteView sealed,
                            ByteView associated_data = {});

}  // namespace vantora::crypto
