// Registry value types and data in the form Windows stores them: a type number and raw bytes
// (strings as UTF-16LE with their terminating zero), with conversions from and to UTF-8 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

enum RegType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegDwordBigEndian = 5,
  kRegLink = 6,
  kRegMultiSz = 7,
  kRegResourceList = 8,
  kRegFullResourceDescriptor = 9,
  kRegResourceRequirementsList = 10,
  kRegQword = 11,
};

// "REG_SZ", ...; unknown numbers give nothing.
std::optional<std::string_view> RegTypeName(uint32_t type);
// "REG_SZ" (or a decimal number) → 1, ...
std::optional<uint32_t> ParseRegType(std::string_view name);

struct RegValue {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;

  static RegValue Sz(std::string_view utf8);
  static RegValue ExpandSz(std::string_view utf8);
  static RegValue MultiSz(const std::vector<std::string>& utf8_items);
  static RegValue Dword(uint32_t value);
  static RegValue Qword(uint64_t value);
  static RegValue Binary(std::vector<uint8_t> bytes);
  // A link target in the kernel's form, e.g. "\REGISTRY\MACHINE\SOFTWARE\Target" (no terminator).
  static RegValue Link(std::string_view utf8_target);

  // The text of a REG_SZ, REG_EXPAND_SZ or REG_LINK value, up to its first zero character.
  // Code 1630 (unsupported type) for other types.
  Result<std::string> AsString() const;
  // REG_DWORD (4 bytes, little endian) or REG_DWORD_BIG_ENDIAN; 1630 otherwise, 13 when the
  // size is wrong.
  Result<uint32_t> AsDword() const;
  Result<uint64_t> AsQword() const;
  // The items of a REG_MULTI_SZ (the terminating empty string ends the list).
  Result<std::vector<std::string>> AsMultiSz() const;

  friend bool operator==(const RegValue&, const RegValue&) = default;
};

// UTF-8 ↔ UTF-16LE bytes. Ill-formed input is replaced by U+FFFD rather than refused: stored
// data is whatever a writer put there.
std::vector<uint8_t> Utf8ToUtf16Le(std::string_view utf8);
std::string Utf16LeToUtf8(const uint8_t* data, size_t bytes);
// The number of UTF-16 code units of a UTF-8 text (the length Windows reports for names).
size_t Utf16Length(std::string_view utf8);

// The key used to compare registry names: each code point upper-cased (simple mapping), as the
// registry compares names.
std::string FoldRegName(std::string_view utf8);

}  // namespace vantora::platform
