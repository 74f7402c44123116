// Base64 (RFC 4648 standard and URL alphabets, with or without "=" fill) and hexadecimal text.
// Decoders are strict: characters outside the alphabet, misplaced or missing fill, line breaks
// and blanks are refused.
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/internal/crypto/bytes.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::crypto {

struct Base64Encoding {
  bool url = false;     // "-_" instead of "+/"
  bool padded = true;   // "=" fill to a multiple of four characters (required when decoding)
  bool strict = false;  // refuse non-zero spare bits in the last character (canonical form only)

  constexpr Base64Encoding Strict() const {
    Base64Encoding e = *this;
    e.strict = true;
    return e;
  }
};

inline constexpr Base64Encoding kStdBase64{false, true, false};
inline constexpr Base64Encoding kRawStdBase64{false, false, false};
inline constexpr Base64Encoding kUrlBase64{true, true, false};
inline constexpr Base64Encoding kRawUrlBase64{true, false, false};

std::string Base64Encode(ByteView data, Base64Encoding enc = kStdBase64);
inline std::string Base64Encode(std::string_view data, Base64Encoding enc = kStdBase64) {
  return Base64Encode(AsBytes(data), enc);
}
// Refuses malformed text with kInvalidBase64 ("illegal base64 data at input byte N").
Result<Bytes> Base64Decode(std::string_view text, Base64Encoding enc = kStdBase64);

// Lower-case hexadecimal.
std::string HexEncode(ByteView data);
// Accepts either case; refuses odd length or a non-hex character with kInvalidHex.
Result<Bytes> HexDecode(std::string_view text);

}  // namespace vantora::crypto
