/*
 * Creates self-signed code-signing certificates and writes detached CMS signatures for files.
 * MakeSelfSignedSigner builds a P-256 key and certificate, stores both as PEM, and returns their
 * paths with the certificate's SHA-256. SignDetached later takes such a pair of files and puts the
 * signature at the path SignatureFileFor gives. OpenSSL objects are held by owning pointers, and
 * OpenSSL failures become "signing_failed" errors carrying the library's last reason.
 */
#include "client/runtime/internal/winsign/signing.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/winsign/winsign.h"

namespace vantora::winsign {
namespace {

// One deleter with an overload per OpenSSL type, so Ptr picks the matching free function at
// compile time; a new type held in Ptr needs its overload here.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

// Call this right after the failing OpenSSL call, since it reports the newest queued error.
// Clearing the queue keeps an old reason from showing up in a later, unrelated failure.
Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error::WithText("signing_failed", std::string(what) + ": " + buf);
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so ext is still freed here; -1 appends it after the existing extensions.
Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpenSslError("certificate extension");
  return OkStatus();
}

Result<Ptr<X509>> ReadCert(const std::filesystem::path& cert_pem) {
  Ptr<BIO> in(BIO_new_file(cert_pem.c_str(), "r"));
  if (!in) return OpenSslError("open " + cert_pem.native());
  Ptr<X509> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) return OpenSslError("read certificate " + cert_pem.native());
  return cert;
}

}  // namespace

// Hashes the DER encoding, not the PEM text, so line wrapping or text around the PEM block does
// not change the digest.
Result<std::string> CertificateSha256(const std::filesystem::path& cert_pem) {
  Result<Ptr<X509>> cert = ReadCert(cert_pem);
  if (!cert) return cert.error();
  // A null pointer makes i2d_X509 allocate the buffer, which must be released with OPENSSL_free
  // once the hash is taken.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert->get(), &der);
  if (len <= 0) return OpenSslError("encode certificate");
  std::string hex =
      crypto::HexEncode(crypto::Sha256(crypto::ByteView(der, static_cast<size_t>(len))));
  OPENSSL_free(der);
  return hex;
}

Result<Signer> MakeSelfSignedSigner(const std::filesystem::path& dir, std::string_view name,
                                    std::chrono::hours valid_for) {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslError("generate key");
  Ptr<X509> cert(X509_new());
  if (!cert) return OpenSslError("new certificate");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  uint8_t serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpenSslError("serial");
  // Clearing the top bit (0xFF becomes 0x7F) keeps the positive serial within 16 DER bytes;
  // otherwise a leading zero byte would be added.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* asn_serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  X509_set_serialNumber(cert.get(), asn_serial);
  ASN1_INTEGER_free(asn_serial);
  // Starting an hour back tolerates a checker whose clock runs slightly behind. The end counts
  // from now, so 24 hours of validity spans 90000 seconds in total.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                  static_cast<long>(std::chrono::seconds(valid_for).count()));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string cn(name);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Copies the subject, so it must come after the CN entry is added, or the issuer would stay
  // empty and differ from it.
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  if (Status s = AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature"); !s) {
    return s.error();
  }
  if (Status s = AddExtension(cert.get(), NID_ext_key_usage, "codeSigning"); !s) return s.error();
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return OpenSslError("sign certificate");

  Signer signer;
  signer.cert_pem = dir / (cn + ".cert.pem");
  signer.key_pem = dir / (cn + ".key.pem");
  {
    Ptr<BIO> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
      return OpenSslError("write key");
    }
    // pem points into the memory BIO's own buffer, so out must outlive the write.
    char* pem = nullptr;
    const long pem_size = BIO_get_mem_data(out.get(), &pem);
    // Owner-only from the first byte: the key never sits in a file others could read.
    if (!fs::WriteFileAtomic(signer.key_pem,
                             std::string_view(pem, static_cast<size_t>(pem_size)))) {
      return Error::WithText("signing_failed", "create " + signer.key_pem.native());
    }
  }
  {
    // The inner scope closes the file, flushing buffered output, before CertificateSha256 reads it
    // back below.
    Ptr<BIO> out(BIO_new_file(signer.cert_pem.c_str(), "w"));
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
      return OpenSslError("write certificate");
    }
  }
  Result<std::string> digest = CertificateSha256(signer.cert_pem);
  if (!digest) return digest.error();
  signer.cert_sha256 = *digest;
  return signer;
}

Status SignDetached(const std::filesystem::path& file, const std::filesystem::path& cert_pem,
                    const std::filesystem::path& key_pem) {
  Result<Ptr<X509>> cert = ReadCert(cert_pem);
  if (!cert) return cert.error();
  Ptr<BIO> key_in(BIO_new_file(key_pem.c_str(), "r"));
  if (!key_in) return OpenSslError("open " + key_pem.native());
  Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
  if (!key) return OpenSslError("read key " + key_pem.native());
  Ptr<BIO> content(BIO_new_file(file.c_str(), "rb"));
  if (!content) return OpenSslError("open " + file.native());
  // CMS_DETACHED leaves the content out of the message, and CMS_BINARY signs the bytes as they
  // are, without line-ending conversion. CMS_sign fails if the key does not belong to the
  // certificate.
  Ptr<CMS_ContentInfo> cms(
      CMS_sign(cert->get(), key.get(), nullptr, content.get(), CMS_DETACHED | CMS_BINARY));
  if (!cms) return OpenSslError("sign " + file.native());
  const std::filesystem::path sig = SignatureFileFor(file);
  Ptr<BIO> out(BIO_new_file(sig.c_str(), "wb"));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) return OpenSslError("write " + sig.native());
  return OkStatus();
}

}  // namespace vantora::winsign
