// Failure codes of the crypto and encoding helpers.
#pragma once

#include <string_view>

namespace vantora::crypto {

// A key, nonce or sealed text of the wrong size.
inline constexpr std::string_view kInvalidInput = "crypto_invalid_input";
// Sealed data that does not authenticate (wrong key, nonce, associated data or altered bytes).
inline constexpr std::string_view kAuthenticationFailed = "crypto_authentication_failed";
// Text that is not valid in the requested base64 form.
inline constexpr std::string_view kInvalidBase64 = "base64_invalid";
// Text that is not an even-length run of hexadecimal digits.
inline constexpr std::string_view kInvalidHex = "hex_invalid";

}  // namespace vantora::crypto
