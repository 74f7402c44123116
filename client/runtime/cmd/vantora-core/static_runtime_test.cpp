// The program's own one-shot SHA-256 (static_runtime.cpp), built into this test in place of
// OpenSSL's, against the standard vectors and OpenSSL's digest through EVP.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

namespace vantora::core {
namespace {

std::string Hex(const unsigned char* digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string Ours(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  EXPECT_EQ(SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest),
            digest);
  return Hex(digest);
}

TEST(StaticRuntimeTest, OneShotSha256GivesTheStandardDigests) {
  EXPECT_EQ(Ours(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Ours("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Ours("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Every length across a few blocks, against OpenSSL's own digest.
  std::string text;
  for (int size = 0; size < 300; ++size) {
    unsigned char expected[SHA256_DIGEST_LENGTH];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(text.data(), text.size(), expected, &length, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(Ours(text), Hex(expected)) << size;
    text.push_back(static_cast<char>('a' + size % 26));
  }
  // Without a buffer the digest lands in a static one.
  const unsigned char* kept = SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, nullptr);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(Hex(kept), Ours("abc"));
}

}  // namespace
}  // namespace vantora::core
