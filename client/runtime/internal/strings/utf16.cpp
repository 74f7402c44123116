/*
 * Converts between UTF-8 and UTF-16, and between UTF-16 units and little-endian bytes. One worker
 * per direction does the conversion, and its lossy flag decides whether ill-formed input becomes
 * U+FFFD or ends the conversion with no result. The byte functions move units as they are, without
 * looking at surrogates.
 */
#include "client/runtime/internal/strings/utf16.h"

#include "client/runtime/internal/strings/utf8.h"

namespace vantora::strings {
namespace {

void AppendUnits(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give 0xD83D and its low ten bits 0x200
    // give 0xDE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Converts until an ill-formed sequence; with `lossy` it is replaced and conversion goes on.
std::optional<std::u16string> ToUtf16(std::string_view utf8, bool lossy) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  std::u16string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    char32_t c;
    const size_t len = lossy ? DecodeUtf8Replacing(s + i, n - i, &c) : DecodeUtf8(s + i, n - i, &c);
    // Only the strict decoder can return 0 here; the replacing one consumes at least one byte
    // because i < n, so the loop always advances.
    if (len == 0) return std::nullopt;
    AppendUnits(out, c);
    i += len;
  }
  return out;
}

std::optional<std::string> ToUtf8(std::u16string_view utf16, bool lossy) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      // The low surrogate was used up with the high one and must not be read again as a lone one.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (!lossy) return std::nullopt;
      c = kReplacementChar;
    }
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace

// With lossy set the worker has no path that returns nothing, so the dereference holds.
std::u16string Utf8ToUtf16(std::string_view utf8) { return *ToUtf16(utf8, true); }

std::optional<std::u16string> Utf8ToUtf16Exact(std::string_view utf8) {
  return ToUtf16(utf8, false);
}

std::string Utf16ToUtf8(std::u16string_view utf16) { return *ToUtf8(utf16, true); }

std::optional<std::string> Utf16ToUtf8Exact(std::u16string_view utf16) {
  return ToUtf8(utf16, false);
}

void AppendUtf16Le(std::vector<uint8_t>& out, std::u16string_view utf16) {
  out.reserve(out.size() + utf16.size() * 2);
  for (char16_t unit : utf16) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
}

std::u16string FromUtf16Le(const uint8_t* data, size_t bytes) {
  std::u16string units(bytes / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  return units;
}

}  // namespace vantora::strings
