// UTF-16 text (Windows names, registry strings, wire forms): conversion from and to UTF-8, and
// the little-endian byte form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::strings {

// Ill-formed UTF-8 becomes one U+FFFD per maximal subpart (Unicode's recommended practice, as
// ICU and Windows convert).
std::u16string Utf8ToUtf16(std::string_view utf8);
// Nothing when `utf8` is not well-formed.
std::optional<std::u16string> Utf8ToUtf16Exact(std::string_view utf8);

// A lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);
// Nothing when `utf16` holds a lone surrogate.
std::optional<std::string> Utf16ToUtf8Exact(std::u16string_view utf16);

// Code units as little-endian byte pairs, and back (a trailing odd byte is ignored).
void AppendUtf16Le(std::vector<uint8_t>& out, std::u16string_view utf16);
std::u16string FromUtf16Le(const uint8_t* data, size_t bytes);

}  // namespace vantora::strings
