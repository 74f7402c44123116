// Making signatures that VerifyAuthenticode accepts, for tests and developer builds: a signing
// certificate made on the spot and a detached CMS signature ("<file>.sig") over a file. Release
// signing happens outside this code base.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::winsign {

struct Signer {
  std::filesystem::path cert_pem;
  std::filesystem::path key_pem;
  // SHA-256 of the certificate's DER encoding, lower-case hex: the value to pin.
  std::string cert_sha256;
};

// Writes a new P-256 key (0600) and a self-signed code-signing certificate for it into
// `dir`/<name>.key.pem and `dir`/<name>.cert.pem. The certificate is valid from one hour ago
// for `valid_for` (a negative span gives one that has already expired).
Result<Signer> MakeSelfSignedSigner(const std::filesystem::path& dir, std::string_view name,
                                    std::chrono::hours valid_for = std::chrono::hours(24 * 365));

// Signs `file` with the certificate and key (PEM files) and writes the detached signature, with
// the certificate embedded, to "<file>.sig".
Status SignDetached(const std::filesystem::path& file, const std::filesystem::path& cert_pem,
                    const std::filesystem::path& key_pem);

// The SHA-256 (lower-case hex) of the DER encoding of the certificate in a PEM file.
Result<std::string> CertificateSha256(const std::filesystem::path& cert_pem);

}  // namespace vantora::winsign
