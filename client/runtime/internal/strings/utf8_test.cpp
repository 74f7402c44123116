/*
 * Tests the UTF-8 decoder, encoder and repair function. Hand-picked sequences cover the edges of
 * the valid ranges and the kinds of ill-formed input, and a broad sweep compares the decoder and
 * the maximal subpart with ICU. The last tests check that values and bytes that cannot be
 * represented come out as U+FFFD.
 */
#include "client/runtime/internal/strings/utf8.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <string>

namespace vantora::strings {
namespace {

size_t Decode(std::string_view s, char32_t* c) {
  return DecodeUtf8(reinterpret_cast<const unsigned char*>(s.data()), s.size(), c);
}

TEST(Utf8Test, DecodesWellFormedSequencesAndRefusesEveryIllFormedOne) {
  // Code points at the edges of the sequence lengths, on both sides of the surrogate gap and at
  // the very top of the range, where a wrong bound in the lead byte table would show.
  const std::pair<std::string_view, char32_t> good[] = {
      {"A", 'A'},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& [text, want] : good) {
    char32_t c = 0;
    EXPECT_EQ(Decode(text, &c), text.size());
    EXPECT_EQ(c, want);
  }
  const std::string_view bad[] = {
      "\x80",
      "\xBF",
      "\xC0\x80",
      "\xC1\xBF",  // stray, overlong
      "\xE0\x9F\xBF",
      "\xED\xA0\x80",
      "\xF0\x8F\xBF\xBF",  // overlong, surrogate
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\xFF",  // above U+10FFFF
      "\xE2\x82",
      "\xF0\x9F\x98",
      "\xC2",  // truncated
  };
  for (std::string_view text : bad) {
    char32_t c;
    EXPECT_EQ(Decode(text, &c), 0u) << testing::PrintToString(std::string(text));
    EXPECT_FALSE(IsValidUtf8(text));
    // The lossy reader must mark the first byte as invalid whatever follows it, which means U+FFFD
    // with a width of one.
    const DecodedRune d = DecodeUtf8Lossy(text, 0);
    EXPECT_TRUE(IsInvalidByte(d));
  }
  EXPECT_TRUE(IsValidUtf8("пример \xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsInvalidByte(DecodeUtf8Lossy("\xEF\xBF\xBD", 0)));  // a U+FFFD that is written
}

// Unicode's maximal subpart is what ICU's U8_NEXT skips over for one ill-formed sequence;
// every two- and three-byte text (with a trailing byte pattern) must agree with it.
TEST(Utf8Test, MaximalSubpartAgreesWithIcu) {
  // The first two bytes run through all their values; these few stand for the last two: NUL,
  // ASCII, continuation bytes at and between the ends of their range, and lead bytes. That makes
  // nearly eight million texts.
  const unsigned char tails[] = {0x00, 0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC2, 0xE0, 0xF0};
  for (int b0 = 0; b0 < 256; ++b0) {
    for (int b1 = 0; b1 < 256; ++b1) {
      for (unsigned char b2 : tails) {
        for (unsigned char b3 : tails) {
          const unsigned char s[4] = {static_cast<unsigned char>(b0),
                                      static_cast<unsigned char>(b1), b2, b3};
          int32_t i = 0;
          UChar32 c;
          U8_NEXT(s, i, 4, c);
          // U8_NEXT moves i past what it consumed and sets c negative for an ill-formed sequence,
          // so i is the expected length and the sign of c the expected verdict.
          ASSERT_EQ(Utf8MaximalSubpart(s, 4), static_cast<size_t>(i)) << b0 << " " << b1;
          char32_t mine;
          const size_t len = DecodeUtf8(s, 4, &mine);
          ASSERT_EQ(len != 0, c >= 0) << b0 << " " << b1;
          if (len != 0) {
            ASSERT_EQ(static_cast<UChar32>(mine), c);
          }
        }
      }
    }
  }
}

TEST(Utf8Test, AppendWritesScalarValuesAndReplacesTheRest) {
  std::string out;
  for (char32_t c : {char32_t{'a'}, char32_t{0x44F}, char32_t{0x20AC}, char32_t{0x1F600},
                     char32_t{0xD800}, char32_t{0x110000}}) {
    AppendUtf8(out, c);
  }
  // The surrogate and the value above U+10FFFF each leave their own U+FFFD at the end.
  EXPECT_EQ(out, "a\xD1\x8F\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Test, WellFormedReplacesEachIllFormedByte) {
  EXPECT_EQ(WellFormedUtf8("name \xD1\x8F"), "name \xD1\x8F");
  // A percent-decoded "%FF%FE", a truncated sequence and an encoded surrogate.
  EXPECT_EQ(WellFormedUtf8("\xFF\xFEx\xD1"), "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD");
  // 0xED refuses 0xA0 as its second byte, and the two bytes left are stray continuations, so three
  // bytes give three replacements.
  EXPECT_EQ(WellFormedUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(IsValidUtf8(WellFormedUtf8(std::string("\xC0\x80\xF5\x80\x80\x80", 6))));
}

}  // namespace
}  // namespace vantora::strings
