#include "client/runtime/internal/strings/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace vantora::strings {
namespace {

TEST(UnicodeTest, SpacesAreExactlyUnicodeWhiteSpace) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(IsUnicodeSpace(static_cast<char32_t>(c)), static_cast<bool>(u_isUWhiteSpace(c)))
        << std::hex << c;
  }
}

TEST(UnicodeTest, FormatCharactersAreCategoryCf) {
  struct Case {
    char32_t c;
    bool format;
  };
  const Case cases[] = {
      {0xAD, true},   {0x200B, true},  {0x200E, true},    {0x202E, true},  {0x2066, true},
      {0xFEFF, true}, {0xE0041, true}, {0x1D173, true},   {'a', false},    {0x00, false},
      {0x7F, false},  {0x2028, false}, {0x110000, false}, {0xE000, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsUnicodeFormat(c.c), c.format) << std::hex << static_cast<uint32_t>(c.c);
}

TEST(UnicodeTest, TrimAndLowerAreUnicodeAwareAndKeepInvalidBytes) {
  EXPECT_EQ(TrimUnicodeSpace("\xc2\xa0 a b\t\xe3\x80\x80"), "a b");
  EXPECT_EQ(TrimUnicodeSpace("\xff "), "\xff");
  EXPECT_EQ(TrimUnicodeSpace("\xe2\x80\xa8"), "");
  // Ends in plain ASCII, in a space inside the text, or in bytes that are not a rune.
  EXPECT_EQ(TrimUnicodeSpace("\xe3\x80\x80" "a\xe3\x80\x80" "b"), "a\xe3\x80\x80" "b");
  EXPECT_EQ(TrimUnicodeSpace(" a\t"), "a");
  EXPECT_EQ(TrimUnicodeSpace("a\xc2"), "a\xc2");
  EXPECT_EQ(TrimUnicodeSpace("a\xc2\x85"), "a");  // U+0085 is a space; a lone 0x85 is not
  EXPECT_EQ(TrimUnicodeSpace("a\x85"), "a\x85");
  // Each ASCII space at either end of a text that is otherwise plain ASCII, and the bytes next
  // to them.
  for (const char space : {'\t', '\n', '\v', '\f', '\r', ' '}) {
    const std::string blank(1, space);
    EXPECT_EQ(TrimUnicodeSpace(blank + "a" + blank), "a");
    EXPECT_EQ(TrimUnicodeSpace("a" + blank), "a");
    EXPECT_EQ(TrimUnicodeSpace(blank + "a"), "a");
    EXPECT_EQ(TrimUnicodeSpace(blank), "");
  }
  for (const char other : {'\x08', '\x0e', '\x1f', '!', 'a', '\x7f'}) {
    const std::string kept(1, other);
    EXPECT_EQ(TrimUnicodeSpace(kept + "a" + kept), kept + "a" + kept);
    EXPECT_EQ(TrimUnicodeSpace(kept), kept);
  }
  EXPECT_EQ(TrimUnicodeSpace(""), "");
  EXPECT_EQ(LowerUnicode("ПРИМЕР.Example"), "пример.example");
  EXPECT_EQ(LowerUnicode("A\xffZ"), "a\xffz");
  // The simple mapping: one code point stays one code point.
  EXPECT_EQ(LowerUnicode("\xC4\xB0"), "i");      // U+0130
  EXPECT_EQ(LowerUnicode("ΟΔΟΣ"), "οδοσ");       // no final-sigma context
  EXPECT_EQ(LowerUnicode("\xE2\x84\xAA"), "k");  // KELVIN SIGN
}

TEST(UnicodeTest, HostNameMappingFoldsAsIdnaDoes) {
  struct Case {
    char32_t c;
    const char* mapped;
  };
  const Case cases[] = {
      {'A', "a"},           {'.', "."},           {0x3002, "."},         {0xFF0E, "."},
      {0xFF61, "."},        {0xFF21, "a"},        {0xFF56, "v"},         {0x1D42F, "v"},
      {0x24CB, "v"},        {0x212A, "k"},        {0xAD, ""},            {0x200B, ""},
      {0x3000, " "},        {0x0416, "\xD0\xB6"}, {0xDF, "\xC3\x9F"}, {0x2024, "\xEF\xBF\xBD"},
      {0xD800, "\xEF\xBF\xBD"}, {0x110000, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapHostNameCodePoint(c.c), c.mapped) << std::hex << static_cast<uint32_t>(c.c);
  }
}

}  // namespace
}  // namespace vantora::strings
