/*
 * Builds X.509 certificates with OpenSSL and signs them with a P-256 key held in memory. Create
 * and Load both end in a State that is not changed afterwards and that copies of a TestCa share;
 * Issue and the writing methods read from it. Create and Issue take the same path: new key, common
 * fields from NewCertificate, then issuer, extensions and signature, and PEM text at the end. The
 * signature covers the fields before it, so signing must come last.
 */
#include "testing/httpserver/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>

namespace vantora::testing {
namespace {

constexpr std::string_view kCaFailed = "test_ca_failed";

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Takes the oldest entry in this thread's OpenSSL error queue, usually the one nearest the cause,
// then empties the queue so leftovers cannot show up in a later, unrelated failure. With nothing
// queued the text is just "test CA: key PEM" or the like.
Error OpenSslError(std::string_view what) {
  std::string text = "test CA: " + std::string(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error::WithText(std::string(kCaFailed), text);
}

Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslError("key generation");
  return key;
}

// Adds an extension given in the OpenSSL configuration syntax; only fixed texts reach here.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from these certificates: "hash" needs the public key of cert,
  // "keyid:always" the subject key identifier of issuer. Both must be set before the call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext appends a copy (-1 means at the end), so ext is still owned here and is freed
  // either way.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Subject alternative names built as values, so a name can never be read as configuration.
bool AddSubjectAltNames(X509* cert, const std::vector<std::string>& dns_names,
                        const std::vector<netaddr::Address>& ip_addresses) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) return false;
  bool ok = true;
  for (const auto& dns : dns_names) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    // Until set0 joins them, gn and text are separate allocations, so both are freed on failure.
    // The free functions accept null, which covers one allocation failing alone.
    if (gn == nullptr || text == nullptr ||
        ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_IA5STRING_free(text);
      ok = false;
      break;
    }
    // gn owns text from here on, and names owns gn after the push.
    GENERAL_NAME_set0_value(gn, GEN_DNS, text);
    sk_GENERAL_NAME_push(names, gn);
  }
  for (size_t i = 0; ok && i < ip_addresses.size(); ++i) {
    auto bytes = ip_addresses[i].Bytes();
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    if (gn == nullptr || octets == nullptr ||
        ASN1_OCTET_STRING_set(octets, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_OCTET_STRING_free(octets);
      ok = false;
      break;
    }
    GENERAL_NAME_set0_value(gn, GEN_IPADD, octets);
    sk_GENERAL_NAME_push(names, gn);
  }
  // The names are encoded into cert, which keeps no pointer to the stack, so it can be freed next.
  // The 0 marks the extension as non-critical.
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

// A certificate with a random serial, the given subject, valid from an hour ago for a week.
Result<CertPtr> NewCertificate(EVP_PKEY* subject_key, std::string_view common_name) {
  CertPtr cert(X509_new());
  if (!cert) return OpenSslError("certificate allocation");
  BIGNUM* serial = BN_new();
  // 127 bits fit in 16 bytes with the top bit clear, so the DER integer is positive without an
  // extra zero byte. The result is written straight into the serial field of cert.
  bool ok = serial != nullptr && BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial);
  // Extensions, which the callers add next, need version 3. Times are seconds from now: -3600
  // allows for a client clock that runs up to an hour behind, and 7 * 24 * 3600 = 604800 is the
  // week.
  ok = ok && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr &&
       X509_set_pubkey(cert.get(), subject_key) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(common_name.data()),
                                        static_cast<int>(common_name.size()), -1, 0) == 1;
  if (!ok) return OpenSslError("certificate fields");
  return cert;
}

Result<std::string> CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return OpenSslError("certificate PEM");
  char* data = nullptr;
  // data points into memory owned by the BIO, so the bytes are copied out before bio is destroyed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslError("key PEM");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::WithText(std::string(kCaFailed), "test CA: cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Status WriteWhole(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // A failed open, write or flush leaves the stream in a failed state, so one test covers them
  // all. It must follow close, since buffered bytes may not reach the file until then.
  if (!out) {
    return Error::WithText(std::string(kCaFailed), "test CA: cannot write " + path.string());
  }
  return OkStatus();
}

}  // namespace

// Held through a shared pointer to const, so copying a TestCa copies no key, and the reference
// from CertificatePem stays valid as long as one copy lives. cert_pem is encoded once, from cert.
struct TestCa::State {
  KeyPtr key;
  CertPtr cert;
  std::string cert_pem;
};

Result<TestCa> TestCa::Create(std::string_view common_name) {
  auto key = NewKey();
  if (!key) return key.error();
  auto cert = NewCertificate(key->get(), common_name);
  if (!cert) return cert.error();
  X509* c = cert->get();
  // c is its own issuer, so its subject name is copied to the issuer field and it fills both
  // certificate arguments. The subject key identifier added here is what Issue later refers to.
  bool ok = X509_set_issuer_name(c, X509_get_subject_name(c)) == 1 &&
            AddExtension(c, c, NID_basic_constraints, "critical,CA:TRUE") &&
            AddExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            AddExtension(c, c, NID_subject_key_identifier, "hash") &&
            X509_sign(c, key->get(), EVP_sha256()) > 0;
  if (!ok) return OpenSslError("CA certificate");
  auto pem = CertPem(c);
  if (!pem) return pem.error();
  auto state = std::make_shared<State>();
  state->key = std::move(*key);
  state->cert = std::move(*cert);
  state->cert_pem = std::move(*pem);
  return TestCa(std::move(state));
}

const std::string& TestCa::CertificatePem() const { return state_->cert_pem; }

Status TestCa::WriteCertificatePem(const std::filesystem::path& path) const {
  return WriteWhole(path, state_->cert_pem);
}

Status TestCa::Save(const std::filesystem::path& cert_path,
                    const std::filesystem::path& key_path) const {
  // Encoded before a file is touched, so a failure here leaves both paths as they were.
  auto key_pem = KeyPem(state_->key.get());
  if (!key_pem) return key_pem.error();
  // The key file exists (empty) with owner-only rights before the key goes into it.
  if (Status made = WriteWhole(key_path, ""); !made) return made;
  std::error_code ec;
  std::filesystem::permissions(
      key_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  if (ec) return Error::WithText(std::string(kCaFailed), "test CA: " + ec.message());
  // Truncating an existing file keeps its permissions, so the rights just set also cover the key
  // bytes.
  if (Status key = WriteWhole(key_path, *key_pem); !key) return key;
  return WriteWhole(cert_path, state_->cert_pem);
}

Result<TestCa> TestCa::Load(const std::filesystem::path& cert_path,
                            const std::filesystem::path& key_path) {
  auto cert_pem = ReadWhole(cert_path);
  if (!cert_pem) return cert_pem.error();
  auto key_pem = ReadWhole(key_path);
  if (!key_pem) return key_pem.error();
  // These BIOs read from the strings without copying them. cert_pem and key_pem are declared
  // earlier, so they outlive the BIOs.
  BioPtr cert_bio(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  BioPtr key_bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  if (!cert_bio || !key_bio) return OpenSslError("PEM buffers");
  CertPtr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return OpenSslError("CA certificate PEM");
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return OpenSslError("CA key PEM");
  // Without this check Issue would sign with a key that the certificate cannot verify, and the
  // mismatch would surface only in a client.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return OpenSslError("the key does not belong to the certificate");
  }
  // Encoded again from the parsed certificate, so other text in the file does not reach
  // CertificatePem.
  auto pem = CertPem(cert.get());
  if (!pem) return pem.error();
  auto state = std::make_shared<State>();
  state->key = std::move(key);
  state->cert = std::move(cert);
  state->cert_pem = std::move(*pem);
  return TestCa(std::move(state));
}

Result<ServerIdentity> TestCa::Issue(const std::vector<std::string>& dns_names,
                                     const std::vector<netaddr::Address>& ip_addresses,
                                     std::string_view common_name) const {
  auto key = NewKey();
  if (!key) return key.error();
  auto cert = NewCertificate(key->get(), common_name);
  if (!cert) return cert.error();
  X509* c = cert->get();
  X509* ca = state_->cert.get();
  // Here c is the subject and ca the issuer. "keyid:always" copies the subject key identifier of
  // ca and fails if it has none, so a loaded CA must carry one. The fresh key goes into c, but the
  // CA key signs it.
  bool ok = X509_set_issuer_name(c, X509_get_subject_name(ca)) == 1 &&
            AddExtension(c, ca, NID_basic_constraints, "critical,CA:FALSE") &&
            AddExtension(c, ca, NID_key_usage, "critical,digitalSignature") &&
            AddExtension(c, ca, NID_ext_key_usage, "serverAuth") &&
            AddExtension(c, ca, NID_subject_key_identifier, "hash") &&
            AddExtension(c, ca, NID_authority_key_identifier, "keyid:always") &&
            AddSubjectAltNames(c, dns_names, ip_addresses) &&
            X509_sign(c, state_->key.get(), EVP_sha256()) > 0;
  if (!ok) return OpenSslError("server certificate");
  auto cert_pem = CertPem(c);
  if (!cert_pem) return cert_pem.error();
  auto key_pem = KeyPem(key->get());
  if (!key_pem) return key_pem.error();
  return ServerIdentity{std::move(*cert_pem), std::move(*key_pem)};
}

Result<ServerIdentity> TestCa::IssueLoopback() const {
  return Issue({"localhost"}, {netaddr::Address::FromV4(0x7f000001)});
}

}  // namespace vantora::testing
