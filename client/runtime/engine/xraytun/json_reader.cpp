#include "client/runtime/engine/xraytun/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/internal/json/number.h"
#include "client/runtime/internal/strings/quote.h"
#include "client/runtime/internal/strings/utf8.h"

namespace vantora::engine {
namespace {

using nlohmann::json;

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<json> ReadDocument() {
    SkipSpace();
    if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
    json value;
    if (!ReadValue(value, 1)) return error_;
    SkipSpace();
    if (pos_ < s_.size()) return Fail("invalid character " + Describe() + " after top-level value");
    return value;
  }

 private:
  Error Fail(const std::string& message) {
    error_ = Error::WithText("json_syntax", message);
    return error_;
  }
  bool FailHere(const std::string& what) {
    if (pos_ >= s_.size()) {
      Fail("unexpected end of JSON input");
    } else {
      Fail("invalid character " + Describe() + " " + what + " at offset " + std::to_string(pos_));
    }
    return false;
  }
  std::string Describe() const {
    return strings::Quote(s_.substr(pos_, strings::DecodeUtf8Lossy(s_, pos_).width));
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool ReadValue(json& out, int depth) {
    if (pos_ >= s_.size()) return FailHere("");
    switch (s_[pos_]) {
      case '{':
        return ReadObject(out, depth);
      case '[':
        return ReadArray(out, depth);
      case '"': {
        std::string text;
        if (!ReadString(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        return ReadLiteral("true", json(true), out);
      case 'f':
        return ReadLiteral("false", json(false), out);
      case 'n':
        return ReadLiteral("null", json(nullptr), out);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return ReadNumber(out);
        return FailHere("looking for beginning of value");
    }
  }

  bool ReadLiteral(std::string_view word, json value, json& out) {
    for (char c : word) {
      if (pos_ >= s_.size() || s_[pos_] != c) return FailHere("in literal");
      ++pos_;
    }
    out = std::move(value);
    return true;
  }

  bool ReadObject(json& out, int depth) {
    if (depth > kMaxJsonDepth) {
      Fail("exceeded max nesting depth " + std::to_string(kMaxJsonDepth));
      return false;
    }
    ++pos_;
    out = json::object();
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        return FailHere("looking for beginning of object key string");
      }
      std::string key;
      if (!ReadString(key)) return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return FailHere("after object key");
      ++pos_;
      SkipSpace();
      json value;
      if (!ReadValue(value, depth + 1)) return false;
      out[std::move(key)] = std::move(value);  // a repeated name keeps its last value
      SkipSpace();
      if (pos_ >= s_.size()) return FailHere("");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return FailHere("after object key:value pair");
    }
  }

  bool ReadArray(json& out, int depth) {
    if (depth > kMaxJsonDepth) {
      Fail("exceeded max nesting depth " + std::to_string(kMaxJsonDepth));
      return false;
    }
    ++pos_;
    out = json::array();
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      json value;
      if (!ReadValue(value, depth + 1)) return false;
      out.push_back(std::move(value));
      SkipSpace();
      if (pos_ >= s_.size()) return FailHere("");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return FailHere("after array element");
    }
  }

  bool ReadHex4(uint32_t& value) {
    value = 0;
    if (s_.size() - pos_ < 4) {
      pos_ = s_.size();
      return FailHere("");
    }
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_];
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return FailHere("in \\u hexadecimal character escape");
      }
      value = value * 16 + digit;
      ++pos_;
    }
    return true;
  }

  bool ReadString(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy the plain run in one go: most strings have no escapes and are ASCII.
      size_t run = pos_;
      while (run < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= s_.size()) return FailHere("");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return FailHere("in string literal");
      if (c >= 0x80) {
        strings::DecodedRune d = strings::DecodeUtf8Lossy(s_, pos_);
        if (strings::IsInvalidByte(d)) {
          strings::AppendUtf8(out, strings::kReplacementChar);
        } else {
          out.append(s_.substr(pos_, d.width));
        }
        pos_ += d.width;
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (pos_ >= s_.size()) return FailHere("");
      const char e = s_[pos_];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          ++pos_;
          continue;
        case 'b':
          out += '\b';
          ++pos_;
          continue;
        case 'f':
          out += '\f';
          ++pos_;
          continue;
        case 'n':
          out += '\n';
          ++pos_;
          continue;
        case 'r':
          out += '\r';
          ++pos_;
          continue;
        case 't':
          out += '\t';
          ++pos_;
          continue;
        case 'u':
          break;
        default:
          return FailHere("in string escape code");
      }
      ++pos_;
      uint32_t unit = 0;
      if (!ReadHex4(unit)) return false;
      if (unit >= 0xD800 && unit <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
        const size_t save = pos_;
        pos_ += 2;
        uint32_t low = 0;
        if (!ReadHex4(low)) return false;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          strings::AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
        pos_ = save;  // the second escape is read again on its own
      }
      strings::AppendUtf8(out,
                          (unit >= 0xD800 && unit <= 0xDFFF) ? strings::kReplacementChar : unit);
    }
  }

  bool ReadNumber(json& out) {
    const size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ >= s_.size()) return FailHere("in numeric literal");
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return FailHere("in numeric literal");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return FailHere("after decimal point in numeric literal");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return FailHere("in exponent of numeric literal");
    }
    const std::string_view literal = s_.substr(start, pos_ - start);
    // The literal's syntax was checked above, so the only failure left is range: too large a
    // number fails, too small a one reads as zero.
    const double value = vantora::json::ParseDoubleSaturating(literal);
    if (std::isinf(value)) {
      Fail("number " + std::string(literal) + " is out of range for a double");
      return false;
    }
    out = value;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  Error error_{"json_syntax"};
};

}  // namespace

Result<nlohmann::json> ReadLenientJson(std::string_view text) {
  Reader reader(text);
  return reader.ReadDocument();
}

}  // namespace vantora::engine
