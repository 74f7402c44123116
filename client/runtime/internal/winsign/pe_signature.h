// Internal to vantora_winsign: the signature embedded in a Windows image (a PE file), checked as
// Authenticode defines it: the certificate table's signed message must vouch for the image's
// digest (every byte except the checksum, the certificate table's directory entry and the table
// itself), and that message's signature must verify with its signer's certificate. The table
// holds that one message and nothing after it but the zeros that align it, as Windows checks
// with its certificate padding check on.
#pragma once

#include <openssl/x509.h>

#include <filesystem>
#include <optional>
#include <string>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/winsign/winsign.h"

namespace vantora::winsign::internal {

// Nothing when the file is not a Windows image (no "MZ" header leading to a "PE\0\0" one);
// otherwise what its embedded signature shows. Errors only when the file cannot be read.
Result<std::optional<SignatureInspection>> InspectImageSignature(const std::filesystem::path& path);

// The last OpenSSL error as text, and the queue cleared.
std::string OpenSslReason();

// What a verified signed message's signer certificate shows (none: no signer certificate): its
// digest, and whether it is within its validity period.
SignatureInspection InspectSigner(X509* signer);

}  // namespace vantora::winsign::internal
