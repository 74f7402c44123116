// The protected file format of the stored subscription, profiles and resume slots: a fixed
// 16-byte header ("VANTORA-DPAPI-1" and a line feed) followed by a DPAPI blob bound to the
// writing account. Content without the header is plain and passes through unwrapping unchanged.
#pragma once

#include <string_view>

#include "client/runtime/internal/crypto/bytes.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/dpapi/dpapi.h"

namespace vantora::profile {

inline constexpr std::string_view protectedHeader{"VANTORA-DPAPI-1\n", 16};

// Failure codes of the subscription store's copy.
inline constexpr std::string_view kEmptyData = "empty_data";
inline constexpr std::string_view kDpapiEncryptionFailed = "dpapi_encryption_failed";
inline constexpr std::string_view kEmptyCipherData = "empty_cipher_data";
inline constexpr std::string_view kDpapiDecryptionFailed = "dpapi_decryption_failed";

// Failure codes of the profile store's copy; empty content and a header without a blob are the
// profile model's shared "invalid_profile".
inline constexpr std::string_view kProfileInvalidCode = "invalid_profile";
inline constexpr std::string_view kProfileEncryptionFailed = "profile_encryption_failed";
inline constexpr std::string_view kProfileDecryptionFailed = "profile_decryption_failed";

// True when `content` begins with the 16 header bytes (compared byte for byte).
bool HasProtectedHeader(crypto::ByteView content);

// Header + blob for non-empty `plain`. Failures are plain values whose text is their code: a
// blob of another account and a damaged blob fail alike, and callers leave the file in place.
Result<crypto::Bytes> protectData(crypto::ByteView plain);
// Plain content for a protected file; content without the header comes back as it is.
Result<platform::SecretBytes> unprotectData(crypto::ByteView content);

Result<crypto::Bytes> protectProfile(crypto::ByteView plain);
Result<platform::SecretBytes> unprotectProfile(crypto::ByteView content);

}  // namespace vantora::profile
