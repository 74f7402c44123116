/*
 * Exercises the signer check end to end with certificates and signatures made on the spot. The
 * fixture creates two signers in a temporary directory, one playing the pinned publisher and one a
 * stranger, and each test writes a small program, signs it or spoils it, and looks at the verdict.
 * Refusals are told apart by the end of the error text, which holds either the trust result or the
 * pin mismatch. The last test needs no fixture and checks the pin built into the program.
 */
#include "client/runtime/internal/winsign/winsign.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/winsign/signing.h"

namespace vantora::winsign {
namespace {

using fs::TestTempDir;

std::string Upper(std::string s) {
  // std::toupper is undefined for negative values, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class WinsignTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so tests can use both signers
  // without checking them.
  void SetUp() override {
    auto pinned = MakeSelfSignedSigner(dir_.path(), "pinned");
    ASSERT_TRUE(pinned) << pinned.error().Text();
    pinned_ = *pinned;
    auto other = MakeSelfSignedSigner(dir_.path(), "other");
    ASSERT_TRUE(other) << other.error().Text();
    other_ = *other;
  }

  // The contents are plain text rather than a PE image, so the check goes on to the .sig file.
  std::filesystem::path Program(std::string_view name, std::string_view content = "program") {
    std::filesystem::path p = dir_ / name;
    TestTempDir::Write(p, content);
    return p;
  }

  TestTempDir dir_;
  Signer pinned_;
  Signer other_;
};

TEST_F(WinsignTest, AcceptsTheSelfSignedPinnedSignerInEitherCase) {
  const auto file = Program("vantora-core");
  ASSERT_TRUE(SignDetached(file, pinned_.cert_pem, pinned_.key_pem));
  EXPECT_EQ(pinned_.cert_sha256.size(), 64u);
  EXPECT_TRUE(VerifyAuthenticode(file, pinned_.cert_sha256));
  EXPECT_TRUE(VerifyAuthenticode(file, Upper(pinned_.cert_sha256)));
}

TEST_F(WinsignTest, MissingFileIsAnApiFailureNotARefusal) {
  // The lookup of the file itself fails before any signature is sought, so the missing .sig plays
  // no part.
  Status s = VerifyAuthenticode(dir_ / "absent", pinned_.cert_sha256);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrAPIFailure));
  EXPECT_FALSE(IsSignatureInvalid(s.error()));
  EXPECT_TRUE(s.error().Text().starts_with("api_failure: ")) << s.error().Text();
}

TEST_F(WinsignTest, RefusalsCarryTheTrustResultOrThePinMismatch) {
  struct Case {
    std::string name;
    // Runs inside the loop, so each case creates its files just before they are checked.
    std::function<std::filesystem::path()> prepare;
    std::string text_end;
  };
  const std::vector<Case> cases = {
      {"unsigned", [&] { return Program("unsigned"); }, "WinVerifyTrust error: 0x800B0100"},
      {"garbage signature",
       [&] {
         auto f = Program("garbage");
         // These bytes do not parse as CMS, which gives the same trust result as having no
         // signature at all.
         TestTempDir::Write(SignatureFileFor(f), "not a signature");
         return f;
       },
       "WinVerifyTrust error: 0x800B0100"},
      {"changed after signing",
       [&] {
         auto f = Program("changed", "original");
         EXPECT_TRUE(SignDetached(f, pinned_.cert_pem, pinned_.key_pem));
         // "tampered" is as long as "original", so only the digest can reveal the change.
         TestTempDir::Write(f, "tampered");
         return f;
       },
       "WinVerifyTrust error: 0x80096010"},
      {"signature of another file",
       [&] {
         auto a = Program("a", "first");
         auto b = Program("b", "second");
         EXPECT_TRUE(SignDetached(a, pinned_.cert_pem, pinned_.key_pem));
         // The signature is intact and from the pinned signer, but its digest covers "first" while
         // b holds "second".
         std::filesystem::copy_file(SignatureFileFor(a), SignatureFileFor(b));
         return b;
       },
       "WinVerifyTrust error: 0x80096010"},
      {"other certificate",
       [&] {
         // The signature holds, so the trust result is 0 and the refusal comes from the pin
         // comparison, whose text names both fingerprints.
         auto f = Program("other-signed");
         EXPECT_TRUE(SignDetached(f, other_.cert_pem, other_.key_pem));
         return f;
       },
       "certificate pin mismatch: got " + other_.cert_sha256 + ", expected " + pinned_.cert_sha256},
  };
  for (const Case& c : cases) {
    Status s = VerifyAuthenticode(c.prepare(), pinned_.cert_sha256);
    // Has to be fatal: the lines below read s.error(), which a successful status does not have.
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(IsSignatureInvalid(s.error())) << c.name;
    EXPECT_FALSE(s.error().Is(ErrAPIFailure)) << c.name;
    EXPECT_TRUE(s.error().Text().starts_with("signature_invalid: ")) << c.name;
    EXPECT_TRUE(s.error().Text().ends_with(c.text_end)) << c.name << ": " << s.error().Text();
  }
}

TEST_F(WinsignTest, ExpiredSignerIsRefused) {
  // The negative span puts the end of validity in the past.
  auto expired = MakeSelfSignedSigner(dir_.path(), "expired", std::chrono::hours(-1));
  ASSERT_TRUE(expired);
  const auto file = Program("old");
  ASSERT_TRUE(SignDetached(file, expired->cert_pem, expired->key_pem));
  // Expects the expired certificate's own fingerprint, so the pin would match and only the dates
  // can cause the refusal.
  Status s = VerifyAuthenticode(file, expired->cert_sha256);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().ends_with("0x800B0101")) << s.error().Text();
}

// A signature that carries its own content vouches for that content, not for the file.
TEST_F(WinsignTest, SignatureWithEmbeddedContentIsRefused) {
  const auto file = Program("embedded", "payload");
  BIO* cert_in = BIO_new_file(pinned_.cert_pem.c_str(), "r");
  X509* cert = PEM_read_bio_X509(cert_in, nullptr, nullptr, nullptr);
  BIO* key_in = BIO_new_file(pinned_.key_pem.c_str(), "r");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_in, nullptr, nullptr, nullptr);
  BIO* content = BIO_new_file(file.c_str(), "rb");
  // Without CMS_DETACHED, CMS_sign stores the content in the message. The signer is the pinned one
  // and the content equals the file, so nothing but the detachment check stands in the way.
  CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, content, CMS_BINARY);
  ASSERT_NE(cms, nullptr);
  BIO* out = BIO_new_file(SignatureFileFor(file).c_str(), "wb");
  ASSERT_EQ(i2d_CMS_bio(out, cms), 1);
  // Closing the BIO writes out buffered bytes; the signature must be complete on disk before
  // VerifyAuthenticode reads it.
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  BIO_free(content);
  EVP_PKEY_free(key);
  BIO_free(key_in);
  X509_free(cert);
  BIO_free(cert_in);

  Status s = VerifyAuthenticode(file, pinned_.cert_sha256);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().ends_with("0x800B0100")) << s.error().Text();
}

// Signed by the stranger on purpose: InspectSignature knows nothing of the pin and reports any
// intact signer with trust_result 0.
TEST_F(WinsignTest, InspectionReportsTheSignerOfAnIntactSignature) {
  const auto file = Program("inspected");
  ASSERT_TRUE(SignDetached(file, other_.cert_pem, other_.key_pem));
  auto inspection = InspectSignature(file);
  ASSERT_TRUE(inspection);
  EXPECT_TRUE(inspection->present);
  EXPECT_EQ(inspection->trust_result, 0u);
  EXPECT_EQ(inspection->signer_sha256, other_.cert_sha256);
}

// The build only insists that the macro is defined; a pin of the wrong length or with upper-case
// digits is caught here.
TEST(WinsignPin, BuildPinIsLowerCaseHex) {
  const std::string_view pin = PinnedSignerSha256();
  ASSERT_EQ(pin.size(), 64u);
  for (char c : pin) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << pin;
}

}  // namespace
}  // namespace vantora::winsign
