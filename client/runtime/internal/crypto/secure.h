// Handling of secret bytes: constant-time comparison and wiping that the compiler keeps.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "client/runtime/internal/crypto/bytes.h"

namespace vantora::crypto {

// Equal length and content, in time that depends only on the lengths.
bool ConstantTimeEqual(ByteView a, ByteView b);
inline bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return ConstantTimeEqual(AsBytes(a), AsBytes(b));
}

// Overwrites the bytes with zeros in a way the optimiser cannot drop.
void SecureWipe(std::span<uint8_t> bytes);
void SecureWipe(std::span<char> bytes);

}  // namespace vantora::crypto
