// Message authentication and signature checks: HMAC-SHA256 and Ed25519 verification.
#pragma once

#include <array>
#include <cstdint>

#include "client/runtime/internal/crypto/bytes.h"

namespace vantora::crypto {

using HmacSha256Tag = std::array<uint8_t, 32>;

HmacSha256Tag HmacSha256(ByteView key, ByteView data);

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// True only for a valid signature of `message` under the raw 32-byte public key; a key or
// signature of the wrong size, or a key that is not a curve point, is simply false.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace vantora::crypto
