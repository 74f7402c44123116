/*
 * Decides whether a file was signed by one expected certificate. VerifyAuthenticode calls
 * InspectSignature and turns its findings into a verdict, so the pin is compared only once the
 * signature itself has held. InspectSignature takes the signature inside an image if there is one,
 * otherwise the detached CMS message in the neighbouring .sig file, and passes the first signer's
 * certificate to InspectSigner for its dates and fingerprint. Failing to read the inputs is an
 * error, while a bad or absent signature is an ordinary result with a non-zero trust_result.
 */
#include "client/runtime/internal/winsign/winsign.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/winsign/pe_signature.h"

#ifndef VANTORA_SIGNER_CERT_SHA256
#error "VANTORA_SIGNER_CERT_SHA256 must be defined by the build"
#endif

namespace vantora::winsign {
namespace {

// Detached signatures are small; anything larger is not one of ours.
constexpr size_t kMaxSignatureBytes = 1 << 20;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// The detail goes in as a suffix, so the text reads "api_failure: " and then the detail, and Is()
// still finds the sentinel.
Error ApiFailure(std::string_view detail) {
  return Error::Wrap("", ErrAPIFailure, ": " + std::string(detail));
}
Error SignatureInvalid(std::string_view detail) {
  return Error::Wrap("", ErrSignatureInvalid, ": " + std::string(detail));
}


// Pads to eight digits, as in 0x800B0100: ten characters and the terminator, which fit in buf.
std::string Hex8(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

// Leaves present false and signer_sha256 empty, so a refusal made here names no signer.
SignatureInspection Untrusted(uint32_t result, std::string detail) {
  SignatureInspection out;
  out.trust_result = result;
  out.trust_detail = std::move(detail);
  return out;
}

}  // namespace

std::string_view PinnedSignerSha256() { return VANTORA_SIGNER_CERT_SHA256; }

std::filesystem::path SignatureFileFor(const std::filesystem::path& path) {
  std::filesystem::path sig = path;
  // += appends to the file name itself, where /= would add a path component: "bin/core" becomes
  // "bin/core.sig".
  sig += ".sig";
  return sig;
}

bool IsSignatureInvalid(const Error& err) { return err.Is(ErrSignatureInvalid); }

namespace internal {

// The last OpenSSL error as text, and the queue cleared.
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

SignatureInspection InspectSigner(X509* signer) {
  SignatureInspection out;
  out.present = true;
  if (signer == nullptr) {
    ERR_clear_error();
    out.trust_result = win::kTrustENoSignerCert;
    out.trust_detail = "signer certificate missing";
    return out;
  }
  // Without a time stamp a signature is only as good as its certificate's validity period.
  if (X509_cmp_current_time(X509_get0_notBefore(signer)) >= 0 ||
      X509_cmp_current_time(X509_get0_notAfter(signer)) <= 0) {
    out.trust_result = win::kCertEExpired;
    out.trust_detail = "signer certificate outside its validity period";
  }
  unsigned char* cert_der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below. The
  // fingerprint is also filled in for an expired certificate, so a report can still name the
  // signer.
  const int len = i2d_X509(signer, &cert_der);
  if (len > 0) {
    out.signer_sha256 =
        crypto::HexEncode(crypto::Sha256(crypto::ByteView(cert_der, static_cast<size_t>(len))));
  }
  OPENSSL_free(cert_der);
  return out;
}

}  // namespace internal

Result<SignatureInspection> InspectSignature(const std::filesystem::path& path) {
  // c_str() ends at the first NUL, so the calls below that take a C string would otherwise open a
  // different, shorter path.
  if (path.native().find('\0') != std::string::npos) {
    return ApiFailure("lookup " + path.native() + ": invalid argument (the path holds a NUL)");
  }
  // The file must be reachable, links followed, as the system's own check would reach it.
  std::error_code lookup;
  (void)std::filesystem::status(path, lookup);
  if (lookup) return ApiFailure(fs::ErrnoError(lookup.value(), "lookup", path).Text());

  // A Windows image carries its signature inside it; nothing beside it counts.
  Result<std::optional<SignatureInspection>> image = internal::InspectImageSignature(path);
  if (!image) return image.error();
  if (*image) return std::move(**image);

  const std::filesystem::path sig_path = SignatureFileFor(path);
  Result<fs::CappedRead> sig = fs::ReadCapped(sig_path, kMaxSignatureBytes);
  if (!sig) {
    // Absence is a verdict about the file; any other read error leaves the question open and must
    // stay an ErrAPIFailure.
    if (fs::IsNotFound(sig.error())) return Untrusted(win::kTrustENoSignature, "no signature file");
    return ApiFailure("read signature " + sig_path.native() + ": " + sig.error().Text());
  }
  if (sig->too_large) return Untrusted(win::kTrustENoSignature, "signature file too large");

  // Drops errors left by earlier OpenSSL calls on this thread, so that OpenSslReason reports this
  // parse.
  ERR_clear_error();
  const auto* der = reinterpret_cast<const unsigned char*>(sig->data.data());
  // d2i advances the pointer it is given, so it gets the local der. The size cap above keeps the
  // cast to long in range.
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(sig->data.size())));
  if (!cms) {
    return Untrusted(win::kTrustENoSignature, "malformed signature: " + internal::OpenSslReason());
  }
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    return Untrusted(win::kTrustENoSignature, "signature is not a signed message");
  }
  // A signature that carries its own content would vouch for that content, not for the file.
  if (CMS_is_detached(cms.get()) != 1) {
    return Untrusted(win::kTrustENoSignature, "signature is not detached");
  }
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  // The lookup of signer 0 at the end relies on there being at least one.
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) == 0) {
    return Untrusted(win::kTrustENoSignature, "signature has no signer");
  }

  BioPtr content(BIO_new_file(path.c_str(), "rb"));
  if (!content) return ApiFailure("open " + path.native() + ": " + internal::OpenSslReason());
  // Chains are not built at all: an untrusted root or a missing chain is no reason to refuse,
  // and the pinned leaf below is what decides.
  const unsigned flags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY;
  // With no certificates passed in, the signer's must be embedded in the message. CMS_BINARY
  // hashes the file's bytes as they are, without line-end conversion.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, flags) != 1) {
    // Must be read before OpenSslReason, which empties the queue.
    const unsigned long code = ERR_peek_last_error();
    const bool no_cert = ERR_GET_LIB(code) == ERR_LIB_CMS &&
                         ERR_GET_REASON(code) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND;
    return Untrusted(no_cert ? win::kTrustENoSignerCert : win::kTrustEBadDigest,
                     "signature check failed: " + internal::OpenSslReason());
  }

  // CMS_verify has already tied each signer to its certificate. The pointer is borrowed from cms,
  // so InspectSigner has to finish before cms is released.
  X509* signer = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, &signer, nullptr, nullptr);
  return internal::InspectSigner(signer);
}

Status VerifyAuthenticode(const std::filesystem::path& path,
                          std::string_view expected_cert_sha256) {
  Result<SignatureInspection> inspection = InspectSignature(path);
  if (!inspection) return inspection.error();
  // Comes before the pin check, so an expired certificate is refused even when its fingerprint is
  // the expected one.
  if (inspection->trust_result != 0) {
    return SignatureInvalid("WinVerifyTrust error: " + Hex8(inspection->trust_result));
  }
  // Reached when the certificate could not be encoded; an empty fingerprint must never get as far
  // as the comparison.
  if (inspection->signer_sha256.empty()) {
    return SignatureInvalid("cert context contains no encoded bytes");
  }
  if (!strings::EqualsIgnoreAsciiCase(inspection->signer_sha256, expected_cert_sha256)) {
    return SignatureInvalid("certificate pin mismatch: got " + inspection->signer_sha256 +
                            ", expected " + std::string(expected_cert_sha256));
  }
  return OkStatus();
}

}  // namespace vantora::winsign
