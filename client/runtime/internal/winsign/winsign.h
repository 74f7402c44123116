// The signer check for code files: a file is accepted when it carries an intact signature whose
// signer certificate is one particular certificate, named by the SHA-256 of its DER encoding.
// Chain trust is neither needed nor enough. A Windows image (a PE file, such as an installer)
// carries its Authenticode signature inside it, and the signed message must vouch for the
// image's digest; this platform's own programs, which have no place for one, carry a detached
// CMS signature beside them ("<file>.sig", signer certificate embedded).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::winsign {

// The file's signature or signer is not acceptable: a final verdict.
inline const Error ErrSignatureInvalid{"signature_invalid"};
// The verification itself could not run: no verdict.
inline const Error ErrAPIFailure{"api_failure"};

// The SHA-256 of the publisher's code-signing certificate that this build accepts (64
// lower-case hexadecimal digits), fixed at build time.
std::string_view PinnedSignerSha256();

// Accepts the file when its signature is intact and its signer certificate's SHA-256 equals
// `expected_cert_sha256` (compared without regard to case). Every error wraps exactly one of
// ErrSignatureInvalid and ErrAPIFailure; its text is that error's text, ": " and a detail.
Status VerifyAuthenticode(const std::filesystem::path& path, std::string_view expected_cert_sha256);

// True when `err` wraps ErrSignatureInvalid: the file was refused, rather than not examined.
bool IsSignatureInvalid(const Error& err);

// "<path>.sig": where the signature of `path` lives.
std::filesystem::path SignatureFileFor(const std::filesystem::path& path);

// What the signature beside a file says, for callers that report rather than decide (the
// signature stand-in of the system tools).
struct SignatureInspection {
  // 0 when the signature is intact, else the trust verification result as Windows reports it
  // (win::kTrustENoSignature, kTrustEBadDigest, kTrustENoSignerCert or kCertEExpired).
  uint32_t trust_result = 0;
  // Why trust_result is not 0.
  std::string trust_detail;
  // A signature file that parses as a detached signed message is present.
  bool present = false;
  // The SHA-256 (lower-case hex) of the first signer's certificate; empty when there is none.
  std::string signer_sha256;
};

// Reads and checks the image's own signature, or "<path>.sig" for any other file. Errors
// (wrapping ErrAPIFailure) only when the check could not run: the file missing, a NUL in the
// path, an unreadable signature file.
Result<SignatureInspection> InspectSignature(const std::filesystem::path& path);

}  // namespace vantora::winsign
