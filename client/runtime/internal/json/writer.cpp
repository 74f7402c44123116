/*
 * Builds a JSON object as text, one member at a time, and reports problems only at the end. Each
 * adding method checks or serialises its value first, then calls Key, which writes the separator
 * and name, and then appends the value to body_. The first error is kept in error_; from then on
 * Key refuses, so body_ stops growing and chained calls do nothing more. Dump returns that error
 * or the members wrapped in braces.
 */
#include "client/runtime/internal/json/writer.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/codes.h"
#include "client/runtime/internal/json/strict.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/utf8.h"

namespace vantora::json {
namespace {

// The text never echoes the offending key or value: it may be the invalid text itself.
Error InvalidText(std::string_view what) {
  return Error::WithText(std::string(kInvalid), fmt::format("{}: {}", kInvalid, what));
}

template <typename Json>
bool AllFinite(const Json& value) {
  // Only floats can be infinite or NaN, so integers, strings and the other scalars count as
  // finite. Arrays and objects are searched recursively, one call per nesting level.
  if (value.is_number_float()) return std::isfinite(value.template get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!AllFinite(item)) return false;
    }
  }
  return true;
}

// Serialises with the strict error handler; invalid UTF-8 deep inside a value comes back as an
// error value instead of an exception. Infinities (ParseStrict keeps numbers beyond double that
// way) are refused: the serialiser would print null in their place.
template <typename Json>
Result<std::string> DumpValue(const Json& value) {
  if (!AllFinite(value)) {
    return Error::WithText(std::string(kInvalid),
                           fmt::format("{}: value holds a number that is not finite", kInvalid));
  }
  try {
    // With its default arguments dump() throws type_error on a string that is not valid UTF-8,
    // which is what the handler below turns into an Error.
    return value.dump();
  } catch (const nlohmann::json::type_error& e) {
    return Error::WithText(std::string(kInvalid),
                           fmt::format("{}: value not writable: {}", kInvalid, e.what()));
  }
}

template <typename Json>
bool IsEmpty(const Json& value) {
  // Strings need their own test, since the library's empty() returns false for every string, even
  // "".
  if (value.is_string()) return value.template get_ref<const std::string&>().empty();
  // empty() is true for null and for an empty array or object, false for other scalars.
  return value.empty();
}

// The escape of a character that kHtmlSafe writes escaped, or nullptr.
const char* HtmlSafeEscape(char32_t c) {
  switch (c) {
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    case 0x2028:
      return "\\u2028";
    case 0x2029:
      return "\\u2029";
    default:
      return nullptr;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text, Escaping escaping) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool html_safe = escaping == Escaping::kHtmlSafe;
  // The bytes that stand for themselves: one lookup a byte.
  const std::array<bool, 256>& plain = kPlainTextBytes[static_cast<size_t>(escaping)];
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Copy the run of characters that need no escape in one go.
    size_t run = i;
    while (run < text.size() && plain[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text, i, run - i);
    i = run;
    if (i >= text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Step over the byte before the switch, because each case goes straight on with the while
      // loop.
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        default:
          // No test of html_safe is needed: under kDefault the characters <, > and & are plain and
          // were copied with the run, so they never get here.
          if (const char* escape = HtmlSafeEscape(c)) {
            out += escape;
          } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          }
          continue;
      }
    }
    const strings::DecodedRune d = strings::DecodeUtf8Lossy(text, i);
    if (strings::IsInvalidByte(d)) {
      out += "\\ufffd";
    } else if (const char* escape = html_safe ? HtmlSafeEscape(d.rune) : nullptr) {
      out += escape;
    } else {
      out.append(text, i, d.width);
    }
    // The width covers the whole decoded character, so its continuation bytes are not looked at
    // again.
    i += d.width;
  }
  out += '"';
}

void Writer::SetError(Error error) {
  // Later errors are dropped, so Dump() reports the one that came first in the chain.
  if (!error_) error_ = std::move(error);
}

void AppendHtmlSafe(std::string& out, std::string_view serialised) {
  out.reserve(out.size() + serialised.size());
  for (size_t i = 0; i < serialised.size(); ++i) {
    const char c = serialised[i];
    // Working byte by byte is sound because no byte of a multi-byte UTF-8 character is below 0x80,
    // so a match here is a real <, > or &.
    if (const char* escape = HtmlSafeEscape(static_cast<unsigned char>(c))) {
      out += escape;
    } else if (c == '\xE2' && i + 2 < serialised.size() && serialised[i + 1] == '\x80' &&
               (serialised[i + 2] == '\xA8' || serialised[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Together with the loop's own step,
      // the addition below skips all three bytes.
      out += HtmlSafeEscape(serialised[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += c;
    }
  }
}

void Writer::AppendDumped(std::string_view dumped) {
  if (escaping_ == Escaping::kDefault) {
    body_.append(dumped);
  } else {
    AppendHtmlSafe(body_, dumped);
  }
}

bool Writer::Key(std::string_view key) {
  if (error_) return false;
  if (!strings::IsValidUtf8(key)) {
    SetError(InvalidText("member name is not valid UTF-8"));
    return false;
  }
  // An empty body_ means that no member has been written yet. This holds because a name is checked
  // before anything is appended, and each caller adds its value right after a true return.
  if (!body_.empty()) body_ += ',';
  AppendQuoted(body_, key, escaping_);
  body_ += ':';
  return true;
}

Writer& Writer::Field(std::string_view key, std::string_view value) {
  // Checked before Key, as otherwise a refused value would leave a name without a value in body_.
  if (!strings::IsValidUtf8(value)) {
    SetError(InvalidText("string value is not valid UTF-8"));
    return *this;
  }
  if (Key(key)) AppendQuoted(body_, value, escaping_);
  return *this;
}

// Without this overload a std::string argument would be ambiguous, as it converts equally well to
// a string_view and to a JSON value.
Writer& Writer::Field(std::string_view key, const std::string& value) {
  return Field(key, std::string_view(value));
}

// Without this overload a string literal would go to the bool one, because pointer to bool is a
// standard conversion and beats the conversion to string_view. The pointer must not be null.
Writer& Writer::Field(std::string_view key, const char* value) {
  return Field(key, std::string_view(value));
}

Writer& Writer::Field(std::string_view key, bool value) {
  if (Key(key)) body_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Field(std::string_view key, double value) {
  // The serialiser would print null for these, silently losing the value.
  if (!std::isfinite(value)) {
    SetError(InvalidText("number is not finite"));
    return *this;
  }
  // The library's number format is used so that a double reads the same here as inside a document
  // value; 1.0 stays 1.0, not 1.
  if (Key(key)) AppendDumped(nlohmann::json(value).dump());
  return *this;
}

Writer& Writer::Signed(std::string_view key, int64_t value) {
  if (Key(key)) body_ += std::to_string(value);
  return *this;
}

Writer& Writer::Unsigned(std::string_view key, uint64_t value) {
  if (Key(key)) body_ += std::to_string(value);
  return *this;
}

// Defined here rather than in the header: both Field overloads that use it follow below, so users
// of the header need only the forward declarations of the JSON types.
template <typename Json>
Writer& Writer::DocumentField(std::string_view key, const Json& value) {
  Result<std::string> dumped = DumpValue(value);
  if (!dumped) {
    SetError(dumped.error());
  } else if (Key(key)) {
    AppendDumped(*dumped);
  }
  return *this;
}

Writer& Writer::Field(std::string_view key, const nlohmann::json& value) {
  return DocumentField(key, value);
}

Writer& Writer::Field(std::string_view key, const nlohmann::ordered_json& value) {
  return DocumentField(key, value);
}

Writer& Writer::Field(std::string_view key, const Writer& object) {
  // Takes a copy of the nested object as it stands now; members added to it later don't appear
  // here.
  Result<std::string> dumped = object.Dump();
  if (!dumped) {
    SetError(dumped.error());
  } else if (Key(key)) {
    body_ += *dumped;  // already escaped by the nested writer's own rule
  }
  return *this;
}

Writer& Writer::Array(std::string_view key, const std::vector<Writer>& objects) {
  // The list is put together apart from body_, so an error in a later object leaves no
  // half-written array behind. An empty vector gives [].
  std::string items = "[";
  for (const Writer& object : objects) {
    Result<std::string> dumped = object.Dump();
    if (!dumped) {
      SetError(dumped.error());
      return *this;
    }
    // A size above 1 means an object already follows the bracket, since even an empty one adds {}.
    if (items.size() > 1) items += ',';
    items += *dumped;
  }
  items += ']';
  if (Key(key)) body_ += items;
  return *this;
}

Writer& Writer::Raw(std::string_view key, std::string_view json_value) {
  // The check keeps the whole document valid: unchecked text such as 1,"x":2 would slip in a
  // second member. Because the bytes go in unchanged, the kHtmlSafe escapes are not applied to
  // them.
  if (Status s = CheckStrict(json_value); !s) {
    SetError(Error::Context("raw member value", s.error()));
    return *this;
  }
  // Carried verbatim: trimming only the white space the strict test allows around it.
  if (Key(key)) body_.append(strings::Trim(json_value, strings::kJsonWhitespace));
  return *this;
}

Writer& Writer::FieldOmitEmpty(std::string_view key, const nlohmann::json& value) {
  if (IsEmpty(value)) return *this;
  return Field(key, value);
}

Writer& Writer::FieldOmitEmpty(std::string_view key, const nlohmann::ordered_json& value) {
  if (IsEmpty(value)) return *this;
  return Field(key, value);
}

// Changes nothing, so it can be called repeatedly and between additions. A writer without members
// gives {}.
Result<std::string> Writer::Dump() const {
  if (error_) return *error_;
  std::string out;
  out.reserve(body_.size() + 2);
  out += '{';
  out += body_;
  out += '}';
  return out;
}

}  // namespace vantora::json
