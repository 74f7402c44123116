// Writes a compact one-line JSON object with members in the order the code adds them, for
// documents whose member order is part of their format (journals, printed reports).
//
//   Writer w;
//   w.Field("schema", 1).Field("id", id).FieldOmitEmpty("note", note);
//   Result<std::string> doc = w.Dump();  // {"schema":1,"id":"tx-..."}
//
// Strings are escaped as nlohmann's dump() does. Text that is not valid UTF-8 is an error
// returned by Dump(), never replaced silently.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::json {

enum class Escaping {
  kDefault,   // as nlohmann's dump(): ", \ and control characters escaped, the rest as is
  kHtmlSafe,  // additionally <, >, & and U+2028/U+2029 as \u escapes, for encoders that do so
};

// The bytes a quoted text holds as themselves under each escaping, indexed by the escaping:
// printable ASCII but the quote and the backslash, and under kHtmlSafe not <, > or & either.
inline constexpr auto kPlainTextBytes = [] {
  std::array<std::array<bool, 256>, 2> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[0][c] = plain[1][c] = c != '"' && c != '\\';
    plain[1][c] = plain[1][c] && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

// Appends `text` as a JSON string literal: \" and \\, \b \f \n \r \t, other control
// characters as \u00xx, and with kHtmlSafe "<", ">", "&", U+2028 and U+2029 as \u003c, \u003e,
// \u0026, \u2028 and \u2029. A byte that is not UTF-8 is written as \ufffd (the Writer refuses
// such text before it gets here).
void AppendQuoted(std::string& out, std::string_view text, Escaping escaping);

// Appends serialiser output (nlohmann's dump) with the kHtmlSafe escapes applied. Those
// characters only ever occur inside its string literals, so the document stays valid and equal
// in value.
void AppendHtmlSafe(std::string& out, std::string_view serialised);

class Writer {
 public:
  explicit Writer(Escaping escaping = Escaping::kDefault) : escaping_(escaping) {}

  Writer& Field(std::string_view key, std::string_view value);
  Writer& Field(std::string_view key, const std::string& value);
  Writer& Field(std::string_view key, const char* value);
  Writer& Field(std::string_view key, bool value);
  Writer& Field(std::string_view key, double value);
  template <typename T>
  requires std::integral<T> &&(!std::same_as<T, bool>)Writer& Field(std::string_view key, T value) {
    if constexpr (std::is_signed_v<T>) {
      return Signed(key, static_cast<int64_t>(value));
    } else {
      return Unsigned(key, static_cast<uint64_t>(value));
    }
  }
  Writer& Field(std::string_view key, const nlohmann::json& value);
  Writer& Field(std::string_view key, const nlohmann::ordered_json& value);
  // A nested object written by another Writer (its error, if any, becomes this one's).
  Writer& Field(std::string_view key, const Writer& object);
  // An array of nested objects, in the given order.
  Writer& Array(std::string_view key, const std::vector<Writer>& objects);
  // A value carried byte for byte (say a Member::raw from TopLevelMembers). It must pass the
  // strict test on its own, else Dump() fails.
  Writer& Raw(std::string_view key, std::string_view json_value);

  // Leaves the member out when the value is empty: "", 0, false, null, [] or {}.
  template <typename T>
  Writer& FieldOmitEmpty(std::string_view key, const T& value) {
    if constexpr (std::is_arithmetic_v<T>) {
      if (value == T{}) return *this;
    } else {
      if (std::string_view(value).empty()) return *this;
    }
    return Field(key, value);
  }
  Writer& FieldOmitEmpty(std::string_view key, const nlohmann::json& value);
  Writer& FieldOmitEmpty(std::string_view key, const nlohmann::ordered_json& value);

  // The object text, e.g. {"schema":1}; or the first error met while adding members.
  Result<std::string> Dump() const;

 private:
  // A document value, serialised and escaped as this writer escapes.
  template <typename Json>
  Writer& DocumentField(std::string_view key, const Json& value);
  Writer& Signed(std::string_view key, int64_t value);
  Writer& Unsigned(std::string_view key, uint64_t value);
  // Starts a member: separator and key. False once an error is recorded.
  bool Key(std::string_view key);
  // Appends serialiser output, applying the HTML-safe escapes when asked.
  void AppendDumped(std::string_view dumped);
  void SetError(Error error);

  Escaping escaping_;
  std::string body_;  // the members, without the braces
  std::optional<Error> error_;
};

}  // namespace vantora::json
