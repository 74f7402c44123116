/*
 * Checks the ASCII helpers at the places where a locale-aware or Unicode version would differ.
 * Inputs mix letters with neighbouring punctuation, UTF-8 sequences and invalid bytes, and the
 * trimming cases vary the set of blanks.
 */
#include "client/runtime/internal/strings/ascii.h"

#include <gtest/gtest.h>

namespace vantora::strings {
namespace {

TEST(AsciiTest, OnlyTheLettersAToZChangeCase) {
  // '@' and '[' sit just outside A-Z, and '`' just before 'a', so a range that is off by one would
  // change them.
  EXPECT_EQ(AsciiLower("HeLLo-42_@[`Z"), "hello-42_@[`z");
  // Bytes of UTF-8 and bytes that are not UTF-8 stay as they are (no locale decides).
  EXPECT_EQ(AsciiLower("ÄÖ\xC4\xFFX"), "ÄÖ\xC4\xFFx");
  EXPECT_EQ(AsciiUpper("hello-42_@[`z\xC3\xA4"), "HELLO-42_@[`Z\xC3\xA4");
  EXPECT_EQ(AsciiToLower('@'), '@');
  EXPECT_EQ(AsciiToLower('['), '[');
}

TEST(AsciiTest, ComparisonsIgnoreAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The \xE2\x84\xAA row is the Kelvin sign, which Unicode folds to k; here it stays a different
  // text.
  const Case cases[] = {
      {"Vantora.EXE", "vantora.exe", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"İ", "i", false},  // no Unicode folding
      {"K", "\xE2\x84\xAA", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by 32
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_TRUE(StartsWithIgnoreAsciiCase("\\\\.\\PIPE\\x", "\\\\.\\pipe\\"));
  // The text is shorter than the prefix and must be refused, although it matches as far as it
  // goes.
  EXPECT_FALSE(StartsWithIgnoreAsciiCase("\\\\.\\pip", "\\\\.\\pipe\\"));
  EXPECT_TRUE(EndsWithIgnoreAsciiCase("core.ExE", ".exe"));
  EXPECT_FALSE(EndsWithIgnoreAsciiCase("exe", ".exe"));
  EXPECT_TRUE(ContainsIgnoreAsciiCase("CreateFileW", "filew"));
  EXPECT_TRUE(ContainsIgnoreAsciiCase("", ""));
  EXPECT_FALSE(ContainsIgnoreAsciiCase("Create", "fileW"));
}

TEST(AsciiTest, TrimRemovesOnlyTheGivenBlanks) {
  EXPECT_EQ(TrimAsciiWhitespace(" \t\v\f\r\nx y\n\v"), "x y");
  // Vertical tab and form feed are not JSON white space, so they shield the braces and nothing is
  // removed.
  EXPECT_EQ(Trim("\v{}\f", kJsonWhitespace), "\v{}\f");
  EXPECT_EQ(Trim(" \r\n{} \t", kJsonWhitespace), "{}");
  EXPECT_EQ(TrimAsciiWhitespace(" \t "), "");
  EXPECT_EQ(TrimAsciiWhitespace(""), "");
  // Unicode blanks are not ASCII blanks.
  EXPECT_EQ(TrimAsciiWhitespace("\xC2\xA0x"), "\xC2\xA0x");
}

}  // namespace
}  // namespace vantora::strings
