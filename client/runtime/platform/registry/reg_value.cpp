/*
 * Builds registry values from UTF-8 text and integers, and reads them back after checking the type
 * number and, for integers, the exact byte count. Text goes through the UTF-16LE helpers in both
 * directions, so the byte vector holds the stored form and no decoded copy is kept. Type names and
 * name folding stand apart from the values and share no state with them.
 */
#include "client/runtime/platform/registry/reg_value.h"

#include <unicode/uchar.h>

#include <charconv>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/utf16.h"
#include "client/runtime/internal/strings/utf8.h"

namespace vantora::platform {
namespace {

struct TypeName {
  uint32_t type;
  std::string_view name;
};

// Searched in both directions, so numbers and names must each stay unique. Name matching is
// case-sensitive.
constexpr TypeName kTypeNames[] = {
    {kRegNone, "REG_NONE"},
    {kRegSz, "REG_SZ"},
    {kRegExpandSz, "REG_EXPAND_SZ"},
    {kRegBinary, "REG_BINARY"},
    {kRegDword, "REG_DWORD"},
    {kRegDwordBigEndian, "REG_DWORD_BIG_ENDIAN"},
    {kRegLink, "REG_LINK"},
    {kRegMultiSz, "REG_MULTI_SZ"},
    {kRegResourceList, "REG_RESOURCE_LIST"},
    {kRegFullResourceDescriptor, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {kRegResourceRequirementsList, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {kRegQword, "REG_QWORD"},
};

Error WrongType(uint32_t type, std::string_view wanted) {
  return Error::Win(win::kErrorUnsupportedType, "registry value of type " + std::to_string(type) +
                                                    " is not " + std::string(wanted));
}

// "ab" becomes 61 00 62 00 00 00, and an empty text still gives the two zero bytes.
std::vector<uint8_t> Terminated(std::string_view utf8) {
  std::vector<uint8_t> bytes = Utf8ToUtf16Le(utf8);
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

}  // namespace

std::optional<std::string_view> RegTypeName(uint32_t type) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return std::nullopt;
}

std::optional<uint32_t> ParseRegType(std::string_view name) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.name == name) return entry.type;
  }
  // Numbers need not be in the table: "42" gives 42. The whole text must be digits that fit 32
  // bits, so "0x4" (parsing stops at x) and "4294967296" (overflow) give nothing.
  uint32_t number = 0;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (ec == std::errc() && ptr == name.data() + name.size() && !name.empty()) return number;
  return std::nullopt;
}

std::vector<uint8_t> Utf8ToUtf16Le(std::string_view utf8) {
  std::vector<uint8_t> out;
  strings::AppendUtf16Le(out, strings::Utf8ToUtf16(utf8));
  return out;
}

std::string Utf16LeToUtf8(const uint8_t* data, size_t bytes) {
  return strings::Utf16ToUtf8(strings::FromUtf16Le(data, bytes));
}

size_t Utf16Length(std::string_view utf8) { return strings::Utf8ToUtf16(utf8).size(); }

std::string FoldRegName(std::string_view utf8) {
  std::string out;
  // The input size is just an estimate, as upper-casing can change a code point's UTF-8 length:
  // U+0131 takes two bytes, its capital "I" one.
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t c;
    i += strings::DecodeUtf8Replacing(s + i, utf8.size() - i, &c);
    strings::AppendUtf8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
  }
  return out;
}

RegValue RegValue::Sz(std::string_view utf8) { return {kRegSz, Terminated(utf8)}; }
RegValue RegValue::ExpandSz(std::string_view utf8) { return {kRegExpandSz, Terminated(utf8)}; }

// {"a", "b"} is stored as 61 00 00 00 62 00 00 00 00 00; an empty list is just the last two zero
// bytes. An empty item reads back as the end of the list.
RegValue RegValue::MultiSz(const std::vector<std::string>& utf8_items) {
  RegValue value{kRegMultiSz, {}};
  for (const std::string& item : utf8_items) {
    std::vector<uint8_t> bytes = Terminated(item);
    value.data.insert(value.data.end(), bytes.begin(), bytes.end());
  }
  value.data.push_back(0);
  value.data.push_back(0);
  return value;
}

RegValue RegValue::Dword(uint32_t v) {
  return {kRegDword,
          {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
           static_cast<uint8_t>(v >> 24)}};
}

RegValue RegValue::Qword(uint64_t v) {
  RegValue value{kRegQword, std::vector<uint8_t>(8)};
  for (int i = 0; i < 8; ++i) value.data[i] = static_cast<uint8_t>(v >> (8 * i));
  return value;
}

RegValue RegValue::Binary(std::vector<uint8_t> bytes) { return {kRegBinary, std::move(bytes)}; }

RegValue RegValue::Link(std::string_view utf8_target) {
  return {kRegLink, Utf8ToUtf16Le(utf8_target)};
}

Result<std::string> RegValue::AsString() const {
  if (type != kRegSz && type != kRegExpandSz && type != kRegLink) {
    return WrongType(type, "a string");
  }
  // Halving drops an odd last byte: 5 bytes count as 2 units. Without a zero unit the text runs to
  // the end of the data, which is how link targets are read.
  size_t units = data.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    if (data[2 * i] == 0 && data[2 * i + 1] == 0) {
      units = i;
      break;
    }
  }
  return Utf16LeToUtf8(data.data(), units * 2);
}

Result<uint32_t> RegValue::AsDword() const {
  if (type != kRegDword && type != kRegDwordBigEndian) return WrongType(type, "a DWORD");
  if (data.size() != 4) {
    return Error::Win(win::kErrorInvalidData,
                      "DWORD value of " + std::to_string(data.size()) + " bytes");
  }
  if (type == kRegDwordBigEndian) {
    // Each byte is widened before the shift, because a plain byte would be promoted to a signed
    // int. Big-endian 00 00 00 01 and little-endian 01 00 00 00 both give 1.
    return uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
  }
  return uint32_t{data[3]} << 24 | uint32_t{data[2]} << 16 | uint32_t{data[1]} << 8 | data[0];
}

Result<uint64_t> RegValue::AsQword() const {
  if (type != kRegQword) return WrongType(type, "a QWORD");
  if (data.size() != 8) {
    return Error::Win(win::kErrorInvalidData,
                      "QWORD value of " + std::to_string(data.size()) + " bytes");
  }
  uint64_t v = 0;
  // Starts at the most significant byte, so the first byte stored ends up lowest.
  for (int i = 7; i >= 0; --i) v = v << 8 | data[i];
  return v;
}

Result<std::vector<std::string>> RegValue::AsMultiSz() const {
  if (type != kRegMultiSz) return WrongType(type, "a REG_MULTI_SZ");
  std::vector<std::string> items;
  const size_t units = data.size() / 2;
  auto zero = [this](size_t unit) { return data[2 * unit] == 0 && data[2 * unit + 1] == 0; };
  size_t start = 0;
  while (start < units) {
    size_t end = start;
    while (end < units && !zero(end)) ++end;
    if (end == start) break;  // the empty string that ends the list
    // An unterminated last item still counts, as tolerant readers on Windows treat it.
    items.push_back(Utf16LeToUtf8(data.data() + 2 * start, (end - start) * 2));
    // Steps over the item's zero. For "a", 0, "b" without an end, start goes 0, 2, 4, and 4 is
    // past the 3 units, so the loop stops with both items.
    start = end + 1;
  }
  return items;
}

}  // namespace vantora::platform
