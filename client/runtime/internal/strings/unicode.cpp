#include "client/runtime/internal/strings/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "client/runtime/internal/strings/utf8.h"

namespace vantora::strings {

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsUnicodeFormat(char32_t c) {
  return c <= 0x10FFFF && u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

std::string MapHostNameCodePoint(char32_t c) {
  // ICU's data for the UTS #46 mapping, the one its own IDNA processing reads.
  static const icu::Normalizer2* const kUts46 = [] {
    UErrorCode error = U_ZERO_ERROR;
    const icu::Normalizer2* mapping =
        icu::Normalizer2::getInstance(nullptr, "uts46", UNORM2_COMPOSE, error);
    return U_SUCCESS(error) ? mapping : nullptr;
  }();
  std::string out;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    AppendUtf8(out, kReplacementChar);
    return out;
  }
  icu::UnicodeString mapped;
  if (kUts46 == nullptr || !kUts46->getDecomposition(static_cast<UChar32>(c), mapped)) {
    AppendUtf8(out, c);
    return out;
  }
  mapped.toUTF8String(out);
  return out;
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  // Most texts begin and end in ASCII other than a space: nothing to take off, nothing to decode.
  auto plain_ascii = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && byte != ' ' && (byte < '\t' || byte > '\r');
  };
  if (!text.empty() && plain_ascii(text.front()) && plain_ascii(text.back())) return text;
  size_t begin = 0;
  while (begin < text.size()) {
    const DecodedRune d = DecodeUtf8Lossy(text, begin);
    if (!IsUnicodeSpace(d.rune)) break;  // an ill-formed byte reads as U+FFFD: not a space
    begin += d.width;
  }
  // A text that ends in an ASCII byte other than a space keeps its end: no rune before it can
  // take that byte in, so the scan below would end there too.
  if (begin < text.size()) {
    const unsigned char last = static_cast<unsigned char>(text.back());
    if (last < 0x80 && !IsUnicodeSpace(last)) return text.substr(begin);
  }
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    const DecodedRune d = DecodeUtf8Lossy(text, i);
    i += d.width;
    if (!IsUnicodeSpace(d.rune)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string LowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeUtf8Lossy(text, i);
    if (IsInvalidByte(d)) {
      out.push_back(text[i]);
    } else {
      AppendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    }
    i += d.width;
  }
  return out;
}

}  // namespace vantora::strings
