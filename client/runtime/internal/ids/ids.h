// Random identifiers: 32/64-digit hex ids and version-4 GUIDs in the text forms the system uses.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/ids/random.h"

namespace vantora::ids {

// 16 random bytes as 32 lower-case hex digits.
Result<std::string> NewId32();
// 32 random bytes as 64 lower-case hex digits.
Result<std::string> NewId64();

enum class GuidForm {
  kPlain,        // 01234567-89ab-4def-8123-456789abcdef (36 characters, lower case)
  kBraced,       // {01234567-89ab-4def-8123-456789abcdef}
  kBracedUpper,  // {01234567-89AB-4DEF-8123-456789ABCDEF} (registry form)
};

using GuidBytes = std::array<uint8_t, 16>;

// 16 random bytes with the version (byte 6 high nibble 4) and variant (byte 8 top bits 10) set.
Result<GuidBytes> NewGuidBytes();

// The bytes in byte order, grouped 4-2-2-2-6 and joined by hyphens.
std::string FormatGuid(const GuidBytes& bytes, GuidForm form);

Result<std::string> NewGuid(GuidForm form = GuidForm::kPlain);

}  // namespace vantora::ids
