#include "client/runtime/internal/winsign/pe_signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::winsign::internal {
namespace {

// Authenticode's structures: the signed content type and the image data type it names.
constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char kSpcPeImageDataOid[] = "1.3.6.1.4.1.311.2.1.15";
// WIN_CERTIFICATE: revision 2.0, type PKCS #7 signed data.
constexpr uint16_t kWinCertRevision = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;
// A signed message is small; a table larger than this is not one of ours.
constexpr uint32_t kMaxCertificateTable = 1 << 20;
// Certificate table entries are aligned to 8 bytes, padded with zeros.
constexpr size_t kCertificateAlignment = 8;
constexpr size_t kHashChunk = 256 * 1024;

struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(PKCS7* p) const { PKCS7_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(ASN1_TYPE* p) const { ASN1_TYPE_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

Error ReadFailure(const std::filesystem::path& path, std::string_view what) {
  return Error::Wrap("", ErrAPIFailure, ": read " + path.native() + ": " + std::string(what));
}

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

SignatureInspection Refused(uint32_t result, std::string detail) {
  SignatureInspection out;
  out.trust_result = result;
  out.trust_detail = std::move(detail);
  return out;
}

// Reads exactly `n` bytes at `offset`; false at the end of the file or on an error.
bool ReadAt(BIO* file, uint64_t offset, unsigned char* out, size_t n) {
  if (BIO_seek(file, static_cast<long>(offset)) != 0) return false;
  size_t got = 0;
  while (got < n) {
    const int r = BIO_read(file, out + got, static_cast<int>(n - got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool HashRange(BIO* file, EVP_MD_CTX* md, uint64_t from, uint64_t to) {
  std::string buf(kHashChunk, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(buf.data());
  for (uint64_t at = from; at < to;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kHashChunk, to - at));
    if (!ReadAt(file, at, bytes, n) || EVP_DigestUpdate(md, bytes, n) != 1) return false;
    at += n;
  }
  return true;
}

// Where the parts the image digest leaves out lie.
struct ImageLayout {
  uint64_t file_size = 0;
  uint64_t checksum = 0;   // offset of the 4-byte checksum
  uint64_t cert_entry = 0; // offset of the 8-byte certificate table directory entry
  uint32_t table_offset = 0;
  uint32_t table_size = 0;
};

// The header walk; nothing when the bytes are not a PE image at all.
std::optional<ImageLayout> Layout(BIO* file, uint64_t file_size) {
  unsigned char dos[64];
  if (file_size < sizeof dos || !ReadAt(file, 0, dos, sizeof dos) || dos[0] != 'M' ||
      dos[1] != 'Z') {
    return std::nullopt;
  }
  const uint32_t pe = Le32(dos + 0x3C);
  unsigned char head[24 + 112 + 5 * 8];
  if (pe < sizeof dos || pe + sizeof head > file_size || !ReadAt(file, pe, head, sizeof head) ||
      std::memcmp(head, "PE\0\0", 4) != 0) {
    return std::nullopt;
  }
  const unsigned char* opt = head + 24;
  const uint16_t magic = Le16(opt);
  if (magic != 0x10B && magic != 0x20B) return std::nullopt;
  const bool plus = magic == 0x20B;
  const uint32_t rva_count = Le32(opt + (plus ? 108 : 92));
  if (rva_count < 5) return std::nullopt;
  ImageLayout layout;
  layout.file_size = file_size;
  layout.checksum = pe + 24 + 64;
  layout.cert_entry = pe + 24 + (plus ? 112 : 96) + 4 * 8;
  const unsigned char* entry = head + (layout.cert_entry - pe);
  layout.table_offset = Le32(entry);
  layout.table_size = Le32(entry + 4);
  return layout;
}

// The digest algorithm and value SpcIndirectDataContent vouches for, and the content bytes the
// signature covers (its value without the outer SEQUENCE header).
struct IndirectData {
  const EVP_MD* md = nullptr;
  std::string digest;
  std::string signed_content;
};

std::optional<IndirectData> ReadIndirectData(PKCS7* p7, std::string* why) {
  PKCS7* inner = p7->d.sign->contents;
  ASN1_OBJECT* type = inner == nullptr ? nullptr : inner->type;
  char oid[64] = {};
  if (type == nullptr || OBJ_obj2txt(oid, sizeof oid, type, 1) <= 0 ||
      std::strcmp(oid, kSpcIndirectDataOid) != 0 || inner->d.other == nullptr ||
      inner->d.other->type != V_ASN1_SEQUENCE) {
    *why = "signed content is not Authenticode indirect data";
    return std::nullopt;
  }
  const ASN1_STRING* seq = inner->d.other->value.sequence;
  const unsigned char* p = ASN1_STRING_get0_data(seq);
  const long total = ASN1_STRING_length(seq);
  long len = 0;
  int tag = 0;
  int cls = 0;
  const unsigned char* body = p;
  if ((ASN1_get_object(&body, &len, &tag, &cls, total) & 0x80) != 0 || tag != V_ASN1_SEQUENCE) {
    *why = "indirect data does not decode";
    return std::nullopt;
  }
  IndirectData out;
  out.signed_content.assign(reinterpret_cast<const char*>(body), static_cast<size_t>(len));
  // SEQUENCE { SpcAttributeTypeAndOptionalValue { type, value }, DigestInfo { alg, digest } }
  const unsigned char* q = body;
  const unsigned char* end = body + len;
  long item = 0;
  const unsigned char* attr = q;
  if ((ASN1_get_object(&attr, &item, &tag, &cls, end - q) & 0x80) != 0 ||
      tag != V_ASN1_SEQUENCE) {
    *why = "indirect data has no attribute";
    return std::nullopt;
  }
  const unsigned char* attr_end = attr + item;
  ASN1_OBJECT* attr_type = d2i_ASN1_OBJECT(nullptr, &attr, attr_end - attr);
  const bool pe_image = attr_type != nullptr && OBJ_obj2txt(oid, sizeof oid, attr_type, 1) > 0 &&
                        std::strcmp(oid, kSpcPeImageDataOid) == 0;
  ASN1_OBJECT_free(attr_type);
  if (!pe_image) {
    *why = "signature is not for a PE image";
    return std::nullopt;
  }
  q = attr_end;
  const unsigned char* info = q;
  if ((ASN1_get_object(&info, &item, &tag, &cls, end - q) & 0x80) != 0 ||
      tag != V_ASN1_SEQUENCE) {
    *why = "indirect data has no digest";
    return std::nullopt;
  }
  const unsigned char* info_end = info + item;
  X509_ALGOR* alg = d2i_X509_ALGOR(nullptr, &info, info_end - info);
  ASN1_OCTET_STRING* digest = d2i_ASN1_OCTET_STRING(nullptr, &info, info_end - info);
  if (alg != nullptr) out.md = EVP_get_digestbyobj(alg->algorithm);
  if (digest != nullptr) {
    out.digest.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(digest)),
                      static_cast<size_t>(ASN1_STRING_length(digest)));
  }
  X509_ALGOR_free(alg);
  ASN1_OCTET_STRING_free(digest);
  if (out.md == nullptr || out.digest.empty() ||
      static_cast<size_t>(EVP_MD_get_size(out.md)) != out.digest.size()) {
    *why = "indirect data digest unusable";
    return std::nullopt;
  }
  return out;
}

}  // namespace

Result<std::optional<SignatureInspection>> InspectImageSignature(
    const std::filesystem::path& path) {
  Ptr<BIO> file(BIO_new_file(path.c_str(), "rb"));
  if (!file) return ReadFailure(path, OpenSslReason());
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return ReadFailure(path, ec.message());
  std::optional<ImageLayout> layout = Layout(file.get(), size);
  if (!layout) return std::optional<SignatureInspection>();

  // The table must lie after the headers, end the file (nothing after it would be covered) and
  // hold one PKCS #7 signed message.
  const uint64_t table_end = uint64_t{layout->table_offset} + layout->table_size;
  if (layout->table_offset == 0 || layout->table_size == 0) {
    return std::optional(Refused(win::kTrustENoSignature, "image carries no signature"));
  }
  if (layout->table_offset < layout->cert_entry + 8 || table_end != size ||
      layout->table_size < 8 || layout->table_size > kMaxCertificateTable) {
    return std::optional(Refused(win::kTrustENoSignature, "certificate table out of place"));
  }
  std::string table(layout->table_size, '\0');
  auto* t = reinterpret_cast<unsigned char*>(table.data());
  if (!ReadAt(file.get(), layout->table_offset, t, table.size())) {
    return ReadFailure(path, "certificate table");
  }
  const uint32_t cert_len = Le32(t);
  if (cert_len < 8 || cert_len > table.size() || Le16(t + 4) != kWinCertRevision ||
      Le16(t + 6) != kWinCertTypePkcsSignedData) {
    return std::optional(Refused(win::kTrustENoSignature, "certificate entry malformed"));
  }
  const unsigned char* der = t + 8;
  Ptr<PKCS7> p7(d2i_PKCS7(nullptr, &der, cert_len - 8));
  if (!p7 || !PKCS7_type_is_signed(p7.get())) {
    return std::optional(
        Refused(win::kTrustENoSignature, "signed message does not decode: " + OpenSslReason()));
  }
  // The machine checks the table's padding: after the signed message only the zeros that align
  // the entry to 8 bytes may follow. Nothing else in the table is covered by the signature, so
  // bytes there (text appended to a signed file, a second entry) would ride along unsigned.
  const std::string_view tail(reinterpret_cast<const char*>(der),
                              table.size() - static_cast<size_t>(der - t));
  if (tail.size() >= kCertificateAlignment ||
      tail.find_first_not_of('\0') != std::string_view::npos) {
    return std::optional(
        Refused(win::kTrustEBadDigest, "certificate table holds bytes after the signed message"));
  }
  std::string why;
  std::optional<IndirectData> indirect = ReadIndirectData(p7.get(), &why);
  if (!indirect) return std::optional(Refused(win::kTrustENoSignature, why));

  // The image digest: everything but the checksum, the table's entry and the table.
  Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), indirect->md, nullptr) != 1 ||
      !HashRange(file.get(), md.get(), 0, layout->checksum) ||
      !HashRange(file.get(), md.get(), layout->checksum + 4, layout->cert_entry) ||
      !HashRange(file.get(), md.get(), layout->cert_entry + 8, layout->table_offset)) {
    return ReadFailure(path, "image digest");
  }
  std::string image_digest(static_cast<size_t>(EVP_MD_get_size(indirect->md)), '\0');
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(md.get(), reinterpret_cast<unsigned char*>(image_digest.data()), &digest_len);
  if (image_digest != indirect->digest) {
    return std::optional(Refused(win::kTrustEBadDigest, "image digest does not match"));
  }

  // The message's own signature over the indirect data, by the signer's certificate; chains are
  // not built (the pinned leaf decides, not trust in a root).
  Ptr<BIO> content(BIO_new_mem_buf(indirect->signed_content.data(),
                                   static_cast<int>(indirect->signed_content.size())));
  Ptr<X509_STORE> store(X509_STORE_new());
  if (PKCS7_verify(p7.get(), nullptr, store.get(), content.get(), nullptr,
                   PKCS7_NOVERIFY | PKCS7_BINARY) != 1) {
    return std::optional(
        Refused(win::kTrustEBadDigest, "signed message does not verify: " + OpenSslReason()));
  }
  Ptr<STACK_OF(X509)> signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  X509* signer = signers && sk_X509_num(signers.get()) > 0 ? sk_X509_value(signers.get(), 0)
                                                          : nullptr;
  return std::optional(InspectSigner(signer));
}

}  // namespace vantora::winsign::internal
