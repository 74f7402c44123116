/*
 * Checks base64 and hexadecimal conversion in both directions. Known pairs are encoded and decoded
 * in the padded and unpadded forms of both alphabets, then malformed text must be refused with the
 * matching code. Separate tests cover the characters in which the alphabets differ and the strict
 * option, which refuses text that the default setting accepts.
 */
#include "client/runtime/internal/crypto/encoding.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/crypto/codes.h"

namespace vantora::crypto {
namespace {

TEST(CryptoBase64, Rfc4648VectorsInEveryForm) {
  struct Case {
    const char* plain;
    const char* padded;
  };
  // Lengths 0 to 6 cover each remainder modulo 3 at least twice, with and without a full group
  // before it.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    std::string raw = c.padded;
    // "Zg==" is cut after index 1 to "Zg". For empty text the search returns npos, and npos + 1
    // wraps to 0, a valid position to erase from.
    raw.erase(raw.find_last_not_of('=') + 1);
    if (raw == "=") raw.clear();
    // Both alphabets share the expected text because none of these cases produces value 62 or 63.
    for (auto [enc, want] : {std::pair{kStdBase64, std::string(c.padded)},
                             std::pair{kUrlBase64, std::string(c.padded)},
                             std::pair{kRawStdBase64, raw}, std::pair{kRawUrlBase64, raw}}) {
      EXPECT_EQ(Base64Encode(c.plain, enc), want);
      auto decoded = Base64Decode(want, enc);
      ASSERT_TRUE(decoded.has_value()) << want;
      EXPECT_EQ(AsString(*decoded), c.plain);
    }
  }
}

TEST(CryptoBase64, AlphabetsDiffer) {
  // These 24 bits split into 62, 63, 62, 63, the only two values the alphabets write differently.
  const Bytes data = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64Encode(data, kStdBase64), "+/+/");
  EXPECT_EQ(Base64Encode(data, kUrlBase64), "-_-_");
  EXPECT_FALSE(Base64Decode("-_-_", kStdBase64).has_value());
  EXPECT_FALSE(Base64Decode("+/+/", kUrlBase64).has_value());
}

TEST(CryptoBase64, RefusesMalformedText) {
  struct Case {
    const char* text;
    Base64Encoding enc;
  };
  // The cases fail at different checks. "Zm9v\n" and "Zm9 v" have five characters and are refused
  // for their length, whereas "Zg==Zg==" has a valid length and fails at the "=" at byte 2.
  const Case cases[] = {
      {"Zg", kStdBase64},        // missing fill
      {"Zg=", kStdBase64},       // short fill
      {"Zg===", kStdBase64},     // too much fill
      {"Z===", kStdBase64},      // one character of data
      {"Zm9v====", kStdBase64},  // a whole block of fill
      {"Zg==Zg==", kStdBase64},  // fill in the middle
      {"Zm=v", kStdBase64},      // fill inside a block
      {"Zm9v\n", kStdBase64},    // line end
      {"Zm9 v", kStdBase64},     // blank
      {"Zm9v!A==", kStdBase64},  // outside the alphabet
      {"Zg==", kRawStdBase64},   // fill where none is allowed
      {"Z", kRawStdBase64},      // one dangling character
      {"Zm9vY", kRawUrlBase64},  // one dangling character
  };
  for (const Case& c : cases) {
    auto decoded = Base64Decode(c.text, c.enc);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_TRUE(decoded.error().Is(kInvalidBase64)) << c.text;
  }
}

TEST(CryptoBase64, StrictRefusesNonZeroSpareBits) {
  // "Zh==" and "Zm9=" decode to "f" and "fo" but carry non-zero spare bits.
  EXPECT_EQ(AsString(*Base64Decode("Zh==")), "f");
  EXPECT_EQ(AsString(*Base64Decode("Zm9=")), "fo");
  // "h" is 33, binary 100001, and its low four bits are spare here. "g" is 32, so they are zero
  // and "Zg==" passes below.
  EXPECT_FALSE(Base64Decode("Zh==", kStdBase64.Strict()).has_value());
  EXPECT_FALSE(Base64Decode("Zm9=", kStdBase64.Strict()).has_value());
  EXPECT_FALSE(Base64Decode("Zh", kRawUrlBase64.Strict()).has_value());
  EXPECT_TRUE(Base64Decode("Zg==", kStdBase64.Strict()).has_value());
}

TEST(CryptoHex, EncodeAndDecode) {
  const Bytes data = {0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(HexEncode(data), "0001abff");
  EXPECT_EQ(*HexDecode("0001ABff"), data);
  EXPECT_TRUE(HexDecode("").value().empty());
  // "0", "abc" and " 00" fail on odd length; the others have even length and fail on a character,
  // "0x00" at offset 1.
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "0x00"}) {
    auto decoded = HexDecode(bad);
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_TRUE(decoded.error().Is(kInvalidHex)) << bad;
  }
}

}  // namespace
}  // namespace vantora::crypto
