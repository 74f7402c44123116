/*
 * Checks AES-256-GCM sealing and opening in three ways. Fixed inputs are compared with known
 * outputs, a sealed message is opened with the right inputs and then with one input changed at a
 * time, and keys, nonces or sealed texts of the wrong length are refused. The tests keep the two
 * failure codes apart: a wrong length is invalid input, a failed check is an authentication
 * failure.
 */
#include "client/runtime/internal/crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/crypto/codes.h"
#include "client/runtime/internal/crypto/encoding.h"

namespace vantora::crypto {
namespace {

// Published AES-256-GCM vectors (zero key and nonce; test cases 13 and 14 of the GCM paper).
TEST(CryptoAesGcm, PublishedVectors) {
  const Bytes key(32, 0);
  const Bytes nonce(12, 0);
  // An empty plaintext seals to the tag alone, so the result is 16 bytes or 32 hex digits.
  EXPECT_EQ(HexEncode(*Aes256GcmSeal(key, nonce, {})), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(HexEncode(*Aes256GcmSeal(key, nonce, Bytes(16, 0))),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(CryptoAesGcm, RoundTripAndTamperDetection) {
  const Bytes key(32, 7);
  const Bytes nonce(12, 9);
  const std::string plain = "the quick brown fox jumps over the lazy dog";
  const std::string aad = "header";
  auto sealed = Aes256GcmSeal(key, nonce, AsBytes(plain), AsBytes(aad));
  ASSERT_TRUE(sealed.has_value());
  // 43 bytes of text plus the 16-byte tag give 59; the ciphertext itself is as long as the
  // plaintext.
  ASSERT_EQ(sealed->size(), plain.size() + kGcmTagSize);

  auto opened = Aes256GcmOpen(key, nonce, *sealed, AsBytes(aad));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(AsString(*opened), plain);

  Bytes other_key = key;
  other_key[0] ^= 1;
  Bytes other_nonce = nonce;
  other_nonce[11] ^= 1;
  Bytes flipped_body = *sealed;
  flipped_body[0] ^= 1;
  Bytes flipped_tag = *sealed;
  // The tag is appended, so the last byte belongs to it, while byte 0 above belongs to the
  // ciphertext.
  flipped_tag.back() ^= 1;
  struct Case {
    const char* name;
    Result<Bytes> got;
  };
  Case cases[] = {
      {"key", Aes256GcmOpen(other_key, nonce, *sealed, AsBytes(aad))},
      {"nonce", Aes256GcmOpen(key, other_nonce, *sealed, AsBytes(aad))},
      {"aad", Aes256GcmOpen(key, nonce, *sealed, AsBytes("headex"))},
      {"no aad", Aes256GcmOpen(key, nonce, *sealed)},
      {"body", Aes256GcmOpen(key, nonce, flipped_body, AsBytes(aad))},
      {"tag", Aes256GcmOpen(key, nonce, flipped_tag, AsBytes(aad))},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_TRUE(c.got.error().Is(kAuthenticationFailed)) << c.name;
  }
}

TEST(CryptoAesGcm, WrongSizesAreRefused) {
  const Bytes key(32, 1), nonce(12, 2);
  EXPECT_TRUE(Aes256GcmSeal(Bytes(16, 1), nonce, {}).error().Is(kInvalidInput));
  EXPECT_TRUE(Aes256GcmSeal(key, Bytes(16, 2), {}).error().Is(kInvalidInput));
  // 15 bytes cannot even hold a tag, so this is a size error and not an authentication failure.
  EXPECT_TRUE(Aes256GcmOpen(key, nonce, Bytes(15, 0)).error().Is(kInvalidInput));
  EXPECT_TRUE(Aes256GcmOpen(Bytes(31, 0), nonce, Bytes(16, 0)).error().Is(kInvalidInput));
}

}  // namespace
}  // namespace vantora::crypto
