/*
 * Puts platform encryption behind a fixed header and takes it off again. One Wrap and one Unwrap
 * serve both public pairs, which differ only in the FailureCodes table they pass; a platform error
 * is replaced by a code from that table. On reading, the header decides the path: with it the rest
 * is decrypted, without it the bytes come back as they are.
 */
#include "client/runtime/profile/protectedfile/protected_file.h"

#include <algorithm>
#include <string>

namespace vantora::profile {
namespace {

struct FailureCodes {
  std::string_view empty_input;
  std::string_view encryption_failed;
  std::string_view empty_cipher;
  std::string_view decryption_failed;
};

constexpr FailureCodes kDataCodes{kEmptyData, kDpapiEncryptionFailed, kEmptyCipherData,
                                  kDpapiDecryptionFailed};
// Values are matched to fields by position. Empty input and a header without a blob share one code
// here, while kDataCodes keeps them apart.
constexpr FailureCodes kProfileCodes{kProfileInvalidCode, kProfileEncryptionFailed,
                                     kProfileInvalidCode, kProfileDecryptionFailed};

Result<crypto::Bytes> Wrap(crypto::ByteView plain, const FailureCodes& codes) {
  if (plain.empty()) return Error(codes.empty_input);
  Result<crypto::Bytes> blob = platform::Protect(plain);
  if (!blob) return Error(codes.encryption_failed);
  crypto::Bytes out;
  out.reserve(protectedHeader.size() + blob->size());
  out.insert(out.end(), protectedHeader.begin(), protectedHeader.end());
  out.insert(out.end(), blob->begin(), blob->end());
  return out;
}

Result<platform::SecretBytes> Unwrap(crypto::ByteView content, const FailureCodes& codes) {
  // Empty content takes this path too and succeeds with empty bytes; only Wrap refuses empty
  // input.
  if (!HasProtectedHeader(content)) {
    return platform::SecretBytes(crypto::Bytes(content.begin(), content.end()));
  }
  // Exactly 16 bytes is a header with nothing to decrypt; 17 bytes would already go to Unprotect.
  if (content.size() == protectedHeader.size()) return Error(codes.empty_cipher);
  Result<platform::SecretBytes> plain =
      platform::Unprotect(content.subspan(protectedHeader.size()));
  if (!plain) return Error(codes.decryption_failed);
  return std::move(*plain);
}

}  // namespace

bool HasProtectedHeader(crypto::ByteView content) {
  // The length test must come first, since std::equal reads 16 bytes of content.
  return content.size() >= protectedHeader.size() &&
         std::equal(protectedHeader.begin(), protectedHeader.end(), content.begin(),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

Result<crypto::Bytes> protectData(crypto::ByteView plain) { return Wrap(plain, kDataCodes); }
Result<platform::SecretBytes> unprotectData(crypto::ByteView content) {
  return Unwrap(content, kDataCodes);
}

Result<crypto::Bytes> protectProfile(crypto::ByteView plain) { return Wrap(plain, kProfileCodes); }
Result<platform::SecretBytes> unprotectProfile(crypto::ByteView content) {
  return Unwrap(content, kProfileCodes);
}

}  // namespace vantora::profile
