/*
 * Makes identifiers by drawing random bytes and formatting them as text. A failing random source
 * is passed on as an error, so no identifier is ever built from a buffer that was not filled.
 */
#include "client/runtime/internal/ids/ids.h"

#include "client/runtime/internal/strings/ascii.h"

namespace vantora::ids {

Result<std::string> NewId32() { return RandomHex(16); }

Result<std::string> NewId64() { return RandomHex(32); }

Result<GuidBytes> NewGuidBytes() {
  GuidBytes bytes{};
  if (Status s = RandomBytes(bytes); !s) return s.error();
  // Keeps the low nibble and forces the high one to 4: 0xff becomes 0x4f.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  // Keeps the low six bits under the top bits 10, so 0xff becomes 0xbf and the fourth group starts
  // with 8, 9, a or b.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return bytes;
}

std::string FormatGuid(const GuidBytes& bytes, GuidForm form) {
  std::string hex = HexLower(bytes);
  std::string text;
  // Room for 32 digits, 4 hyphens and 2 braces.
  text.reserve(38);
  if (form != GuidForm::kPlain) text += '{';
  text.append(hex, 0, 8).append(1, '-');
  text.append(hex, 8, 4).append(1, '-');
  text.append(hex, 12, 4).append(1, '-');
  text.append(hex, 16, 4).append(1, '-');
  text.append(hex, 20, 12);
  if (form != GuidForm::kPlain) text += '}';
  if (form == GuidForm::kBracedUpper) return strings::AsciiUpper(text);
  return text;
}

Result<std::string> NewGuid(GuidForm form) {
  auto bytes = NewGuidBytes();
  if (!bytes) return bytes.error();
  return FormatGuid(*bytes, form);
}

}  // namespace vantora::ids
