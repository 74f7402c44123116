/*
 * Checks HMAC-SHA256, Ed25519 verification and the helpers for secret bytes. The HMAC and
 * signature tests decode or compare hex text of published vectors. One valid key, message and
 * signature triple is the base for the Ed25519 refusals, which alter or shorten its parts.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/crypto/mac.h"
#include "client/runtime/internal/crypto/secure.h"

namespace vantora::crypto {
namespace {

// The result is unwrapped without a check, so pass only well-formed hex.
Bytes Hex(std::string_view text) { return HexDecode(text).value(); }

TEST(CryptoHmac, Rfc4231Vectors) {
  struct Case {
    Bytes key;
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the block is hashed first.
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexEncode(HmacSha256(c.key, AsBytes(c.data))), c.want) << c.want;
  }
  // An empty key is a valid key (all zeros after padding), not "no key".
  EXPECT_EQ(HexEncode(HmacSha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// RFC 8032 section 7.1, test 1 (empty message).
const Bytes kRfcPublicKey = Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// 128 hex digits, joined from two literals, decode to the 64 bytes that verification requires.
const Bytes kRfcSignature = Hex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b");

TEST(CryptoEd25519, Rfc8032TestOne) {
  EXPECT_TRUE(Ed25519Verify(kRfcPublicKey, {}, kRfcSignature));
}

TEST(CryptoEd25519, RefusesAnythingElse) {
  Bytes bad_sig = kRfcSignature;
  bad_sig[10] ^= 1;
  Bytes bad_key = kRfcPublicKey;
  // The altered key may stop being a curve point or may be a different valid key; verification
  // returns false either way.
  bad_key[0] ^= 1;
  const std::string message = "x";
  // The signature covers the empty message, so adding one byte must invalidate it.
  EXPECT_FALSE(Ed25519Verify(kRfcPublicKey, AsBytes(message), kRfcSignature));
  EXPECT_FALSE(Ed25519Verify(kRfcPublicKey, {}, bad_sig));
  EXPECT_FALSE(Ed25519Verify(bad_key, {}, kRfcSignature));
  // Key and signature are each one byte short here, and the size check returns false before
  // OpenSSL is used.
  EXPECT_FALSE(Ed25519Verify(ByteView(kRfcPublicKey).first(31), {}, kRfcSignature));
  EXPECT_FALSE(Ed25519Verify(kRfcPublicKey, {}, ByteView(kRfcSignature).first(63)));
  EXPECT_FALSE(Ed25519Verify({}, {}, {}));
}

TEST(CryptoSecure, ConstantTimeEqualAndWipe) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem"));
  // One text is a prefix of the other, so the length alone has to make them unequal.
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));

  std::string secret = "secret";
  SecureWipe(secret);
  // Wiping keeps the length: the string still holds six characters, all zero. The string uses the
  // char overload and the key below the uint8_t one.
  EXPECT_EQ(secret, std::string(6, '\0'));
  Bytes key(32, 0x5a);
  SecureWipe(key);
  EXPECT_EQ(key, Bytes(32, 0));
}

}  // namespace
}  // namespace vantora::crypto
