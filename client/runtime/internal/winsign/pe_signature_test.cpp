// The signer check on Windows images signed by a real Authenticode signer (osslsigncode).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/winsign/signing.h"
#include "client/runtime/internal/winsign/winsign.h"
#include "testing/pesign/pe_image.h"

namespace vantora::winsign {
namespace {

using fs::TestTempDir;

class PeSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantora::testing::HaveOsslsigncode()) {
      GTEST_SKIP() << "osslsigncode is not installed (scripts/setup installs it)";
    }
    auto pinned = MakeSelfSignedSigner(dir_.path(), "pinned");
    ASSERT_TRUE(pinned) << pinned.error().Text();
    pinned_ = *pinned;
    auto other = MakeSelfSignedSigner(dir_.path(), "other");
    ASSERT_TRUE(other) << other.error().Text();
    other_ = *other;
  }

  std::filesystem::path Signed(std::string_view name, const Signer& signer) {
    std::filesystem::path p = dir_ / name;
    Status s = vantora::testing::WriteSignedImage(p, signer);
    EXPECT_TRUE(s) << s.error().Text();
    return p;
  }

  // An image of the pinned signer with instruction lines added to its certificate table.
  std::filesystem::path Tailed(std::string_view name, vantora::testing::UnsignedTail where) {
    const auto p = Signed(name, pinned_);
    const std::string signed_bytes = TestTempDir::Read(p);
    const std::string tailed = vantora::testing::WithUnsignedTail(
        signed_bytes, "\nrecord=/root/proof\nversion=9.9.9\n", where);
    EXPECT_NE(tailed, signed_bytes);
    TestTempDir::Write(p, tailed);
    return p;
  }

  // Overwrites one byte at `offset`.
  static void Poke(const std::filesystem::path& p, std::streamoff offset, char value) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.put(value);
  }

  TestTempDir dir_;
  Signer pinned_;
  Signer other_;
};

TEST_F(PeSignatureTest, TheEmbeddedSignatureOfThePinnedSignerIsAccepted) {
  const auto image = Signed("setup.exe", pinned_);
  EXPECT_TRUE(VerifyAuthenticode(image, pinned_.cert_sha256));
  // A signature file beside an image does not count: only the one inside it.
  EXPECT_FALSE(std::filesystem::exists(SignatureFileFor(image)));
  auto inspection = InspectSignature(image);
  ASSERT_TRUE(inspection) << inspection.error().Text();
  EXPECT_TRUE(inspection->present);
  EXPECT_EQ(inspection->signer_sha256, pinned_.cert_sha256);
}

TEST_F(PeSignatureTest, ImagesThatDoNotCarryThePinnedSignatureAreRefused) {
  struct Case {
    std::string name;
    std::function<std::filesystem::path()> prepare;
    std::string text_end;
  };
  const std::vector<Case> cases = {
      {"unsigned image",
       [&] {
         const auto p = dir_ / "unsigned.exe";
         TestTempDir::Write(p, vantora::testing::MinimalPeImage());
         return p;
       },
       "0x800B0100"},
      {"section changed after signing",
       [&] {
         const auto p = Signed("changed.exe", pinned_);
         Poke(p, 0x200, 'X');
         return p;
       },
       "0x80096010"},
      {"header changed after signing",
       [&] {
         const auto p = Signed("header.exe", pinned_);
         Poke(p, 0x10, 'X');
         return p;
       },
       "0x80096010"},
      // Text added to the certificate table, which the image digest leaves out: after the
      // table's entry, or inside it after the signed message.
      {"lines after the certificate table's entry",
       [&] { return Tailed("after-entry.exe", vantora::testing::UnsignedTail::kAfterEntry); },
       "0x80096010"},
      {"lines inside the certificate table's entry",
       [&] { return Tailed("inside-entry.exe", vantora::testing::UnsignedTail::kInsideEntry); },
       "0x80096010"},
      {"signed by another certificate",
       [&] { return Signed("other.exe", other_); },
       "certificate pin mismatch: got " + other_.cert_sha256 + ", expected " +
           pinned_.cert_sha256},
  };
  for (const Case& c : cases) {
    Status s = VerifyAuthenticode(c.prepare(), pinned_.cert_sha256);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(IsSignatureInvalid(s.error())) << c.name << ": " << s.error().Text();
    EXPECT_TRUE(s.error().Text().ends_with(c.text_end)) << c.name << ": " << s.error().Text();
  }
}

// The zeros that align the table's entry are what a signer writes; zeros beyond them, or a
// single byte of anything else, are not.
TEST_F(PeSignatureTest, OnlyTheAlignmentAfterTheSignedMessageIsAccepted) {
  const auto image = Signed("aligned.exe", pinned_);
  const std::string bytes = TestTempDir::Read(image);
  EXPECT_TRUE(VerifyAuthenticode(image, pinned_.cert_sha256));
  for (const std::string& extra : {std::string(8, '\0'), std::string(1, '\x01')}) {
    TestTempDir::Write(image, vantora::testing::WithUnsignedTail(
                                  bytes, extra, vantora::testing::UnsignedTail::kInsideEntry));
    Status s = VerifyAuthenticode(image, pinned_.cert_sha256);
    ASSERT_FALSE(s) << extra.size();
    EXPECT_TRUE(IsSignatureInvalid(s.error())) << s.error().Text();
  }
}

// The checksum field is outside what the signature covers: changing it changes nothing.
TEST_F(PeSignatureTest, TheChecksumIsNotCovered) {
  const auto image = Signed("checksum.exe", pinned_);
  Poke(image, 0x40 + 24 + 64, 0x5A);
  EXPECT_TRUE(VerifyAuthenticode(image, pinned_.cert_sha256));
}

}  // namespace
}  // namespace vantora::winsign
