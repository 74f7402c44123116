/*
 * Tests the UTF-16 conversions in both directions and the little-endian byte form. The lossy
 * reading of UTF-8 is compared with ICU's own converter, while the exact variants must refuse the
 * same ill-formed inputs.
 */
#include "client/runtime/internal/strings/utf16.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <string>

namespace vantora::strings {
namespace {

// ICU's own conversion with U+FFFD substitution, the reference for the lossy direction.
std::u16string IcuUtf16(std::string_view utf8) {
  // UTF-16 never needs more units than the UTF-8 text has bytes; the extra one leaves room for
  // ICU's terminating zero.
  std::u16string out(utf8.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  EXPECT_TRUE(U_SUCCESS(status));
  out.resize(static_cast<size_t>(length));
  return out;
}

TEST(Utf16Test, RoundTripsEveryPlane) {
  // One character of each UTF-8 length, one to four bytes. The last needs a surrogate pair, so ten
  // bytes become five units.
  const std::string text = "a\xD1\x8F\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::u16string units = Utf8ToUtf16(text);
  EXPECT_EQ(units, u"a\u044F\u20AC\U0001F600");
  EXPECT_EQ(Utf16ToUtf8(units), text);
  EXPECT_EQ(Utf8ToUtf16Exact(text), units);
  EXPECT_EQ(Utf16ToUtf8Exact(units), text);
}

TEST(Utf16Test, IllFormedTextIsReplacedOrRefused) {
  const std::string_view bad[] = {"a\xFF",    "\xE2\x82",         "\xF0\x9F\x98", "\xED\xA0\x80z",
                                  "\xC0\xAF", "\xF4\x90\x80\x80", "x\x80\x80y"};
  for (std::string_view text : bad) {
    EXPECT_EQ(Utf8ToUtf16(text), IcuUtf16(text)) << testing::PrintToString(std::string(text));
    EXPECT_FALSE(Utf8ToUtf16Exact(text));
  }
  // A high surrogate at the end, a low one with no high one before it, and a high one followed by
  // another high one.
  const std::u16string lone[] = {u"\xD800", std::u16string(u"a") + char16_t{0xDC00} + u"b",
                                 std::u16string(1, char16_t{0xDBFF}) + char16_t{0xD800}};
  for (const std::u16string& units : lone) {
    EXPECT_FALSE(Utf16ToUtf8Exact(units));
    EXPECT_NE(Utf16ToUtf8(units).find("\xEF\xBF\xBD"), std::string::npos);
  }
}

TEST(Utf16Test, LittleEndianBytes) {
  std::vector<uint8_t> bytes;
  AppendUtf16Le(bytes, u"A\u20AC");
  // U+20AC is stored low byte first, as AC 20.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x41, 0x00, 0xAC, 0x20}));
  bytes.push_back(0x7F);  // an odd trailing byte is not a unit
  EXPECT_EQ(FromUtf16Le(bytes.data(), bytes.size()), u"A\u20AC");
}

}  // namespace
}  // namespace vantora::strings
