/*
 * Checks the lenient reading of versions, their order, and the digests of bytes and files. The
 * version tests go through parse or tryParse rather than the constructor, so reading and comparing
 * are tested together. The file test takes the in-memory digest as its reference, which the
 * published vectors pin first.
 */
#include "ui/update/semver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"

namespace vantora::ui::update {
namespace {

TEST(SemVerTest, LenientReading) {
  struct Case {
    const char* text;
    std::optional<std::string> read;  // toString of the result, or nothing
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"v", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..2", std::nullopt},
      {"1.x.3", std::nullopt},
      {"-1.0.0", std::nullopt},
      {"9223372036854775808", std::nullopt},  // beyond 64 signed bits
      {"7", "7.0.0"},
      {"1.2", "1.2.0"},
      {" V3 ", "3.0.0"},
      {"v1.2.3-vuru.1+5", "1.2.3-vuru.1+5"},
      {"1.0.0-", "1.0.0-"},  // an empty pre-release is kept
      {"1.0.0--1", "1.0.0--1"},
  };
  for (const Case& c : cases) {
    std::optional<SemVer> v = SemVer::tryParse(std::string_view(c.text));
    // Stops the test on a mismatch, so the lines below dereference c.read only when it holds a
    // text.
    ASSERT_EQ(v.has_value(), c.read.has_value()) << c.text;
    if (v) {
      EXPECT_EQ(v->toString(), *c.read) << c.text;
    }
  }
  EXPECT_FALSE(SemVer::tryParse(std::nullopt));
  // toString joins the fields again and would hide a cut in the wrong place, so each field is
  // checked by itself.
  std::optional<SemVer> full = SemVer::tryParse(std::string_view("v1.2.3-vuru.1+5"));
  EXPECT_EQ(full->major(), 1);
  EXPECT_EQ(full->minor(), 2);
  EXPECT_EQ(full->patch(), 3);
  EXPECT_EQ(full->preRelease(), "vuru.1");
  EXPECT_EQ(full->build(), "5");

  Result<SemVer> bad = SemVer::parse("1.2.3.4");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Invalid SemVer format: 1.2.3.4");
}

TEST(SemVerTest, PrecedenceFollowsTheStandardChain) {
  // Non-numeric identifiers compare code unit by code unit, so "rc" ranks below "vuru".
  const std::vector<std::string> chain = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.vuru", "1.0.0-rc.1",
      "1.0.0-vuru",  "1.0.0-vuru.2",  "1.0.0-vuru.11",    "1.0.0",
      "1.0.1",       "1.1.0",         "2.0.0"};
  // Compares all 121 ordered pairs of the 11 versions, not just neighbours, so both directions and
  // equality are covered. "vuru.2" before "vuru.11" fails if numbers are compared as text.
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      const SemVer a = *SemVer::parse(chain[i]);
      const SemVer b = *SemVer::parse(chain[j]);
      EXPECT_EQ(a < b, i < j) << chain[i] << " " << chain[j];
      EXPECT_EQ(a == b, i == j) << chain[i] << " " << chain[j];
    }
  }
  // A leading hyphen makes an identifier non-numeric: above the numeric 1.
  EXPECT_GT(*SemVer::parse("1.0.0--1"), *SemVer::parse("1.0.0-1"));
}

// The build must not affect equality or the hash, yet it has to survive in toString.
TEST(SemVerTest, BuildTextNeverCounts) {
  const SemVer a = *SemVer::parse("1.0.0+a");
  const SemVer b = *SemVer::parse("1.0.0+b");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashCode(), b.hashCode());
  EXPECT_EQ(a.toString(), "1.0.0+a");
  EXPECT_EQ(b.toString(), "1.0.0+b");
}

// SHA-256 adds one marker byte and an 8-byte length, then fills up to 64-byte blocks. 55 + 1 + 8 =
// 64 still fits one block, while 56 letters need a second; 64 letters fill a block and leave the
// padding to the next.
TEST(Sha256DigestTest, PublishedVectorsAndPaddingBoundaries) {
  EXPECT_EQ(Sha256Digest::compute(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Digest::compute("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The standard digests of 55, 56, 63 and 64 letters "a".
  const std::pair<size_t, const char*> boundaries[] = {
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const auto& [n, digest] : boundaries) {
    EXPECT_EQ(Sha256Digest::compute(std::string(n, 'a')), digest) << n;
  }
}

TEST(Sha256DigestTest, AFileHashesAsItsContent) {
  fs::TestTempDir dir;
  const std::filesystem::path file = dir.path() / "setup.exe";
  // 3145745 bytes: the extra 17 leave a short last piece for any power-of-two piece size from 32
  // bytes to 1 MiB.
  std::string content(3 * 1024 * 1024 + 17, 'x');
  content[12345] = 'y';
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(file, std::ios::binary) << content;
  Result<std::string> digest = Sha256Digest::computeFile(Context::Background(), file);
  ASSERT_TRUE(digest) << digest.error().Text();
  EXPECT_EQ(*digest, Sha256Digest::compute(content));
  // A missing file must be an error, not the digest of empty content.
  EXPECT_FALSE(Sha256Digest::computeFile(Context::Background(), dir.path() / "missing"));
}

}  // namespace
}  // namespace vantora::ui::update
