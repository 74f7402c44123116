#include "client/runtime/host/value_scanner.h"

namespace vantora::host::wire {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes that need no decision inside a string: anything but the quote, the backslash and
// control characters.
bool IsPlainStringByte(char c) {
  return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
}

}  // namespace

ScanState ValueScanner::Feed(std::string_view more) {
  size_t i = 0;
  while (i < more.size() && state_ == ScanState::kIncomplete) {
    if (mode_ == Mode::kString) {
      // Most of a request is string text: skip it without a decision per byte.
      while (i < more.size() && IsPlainStringByte(more[i])) ++i;
      if (i == more.size()) break;
    }
    Step(more[i], offset_ + i);  // false once final, which ends the loop
    ++i;
  }
  offset_ += more.size();
  return state_;
}

bool ValueScanner::Fail() {
  state_ = ScanState::kInvalid;
  return false;
}

bool ValueScanner::ValueEnded(size_t end) {
  if (open_.empty()) {
    state_ = ScanState::kComplete;
    end_ = end;
    return false;
  }
  return To(Mode::kAfterValue);
}

bool ValueScanner::StartValue(char c, size_t at) {
  if (!started_) {
    started_ = true;
    begin_ = at;
  }
  switch (c) {
    case '{':
    case '[':
      if (open_.size() >= kMaxNesting) return Fail();
      open_.push_back(c);
      return To(c == '{' ? Mode::kKeyOrClose : Mode::kValueOrClose);
    case '"':
      string_is_key_ = false;
      return To(Mode::kString);
    case 't':
      literal_rest_ = "rue";
      return To(Mode::kLiteral);
    case 'f':
      literal_rest_ = "alse";
      return To(Mode::kLiteral);
    case 'n':
      literal_rest_ = "ull";
      return To(Mode::kLiteral);
    case '-':
      return To(Mode::kNumMinus);
    case '0':
      return To(Mode::kNumZero);
    default:
      if (IsDigit(c)) return To(Mode::kNumInt);
      return Fail();
  }
}

bool ValueScanner::Step(char c, size_t at) {
  switch (mode_) {
    case Mode::kValue:
      if (IsSpace(c)) return true;
      return StartValue(c, at);
    case Mode::kValueOrClose:
      if (IsSpace(c)) return true;
      if (c == ']') {
        open_.pop_back();
        return ValueEnded(at + 1);
      }
      return StartValue(c, at);
    case Mode::kKeyOrClose:
    case Mode::kKey:
      if (IsSpace(c)) return true;
      if (c == '}' && mode_ == Mode::kKeyOrClose) {
        open_.pop_back();
        return ValueEnded(at + 1);
      }
      if (c != '"') return Fail();
      string_is_key_ = true;
      return To(Mode::kString);
    case Mode::kColon:
      if (IsSpace(c)) return true;
      if (c != ':') return Fail();
      return To(Mode::kValue);
    case Mode::kAfterValue:
      if (IsSpace(c)) return true;
      if (c == ',') return To(open_.back() == '[' ? Mode::kValue : Mode::kKey);
      if (c == (open_.back() == '{' ? '}' : ']')) {
        open_.pop_back();
        return ValueEnded(at + 1);
      }
      return Fail();
    case Mode::kString:
      if (c == '"') {
        if (string_is_key_) return To(Mode::kColon);
        return ValueEnded(at + 1);
      }
      if (c == '\\') return To(Mode::kEscape);
      if (static_cast<unsigned char>(c) < 0x20) return Fail();
      return true;
    case Mode::kEscape:
      switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          return To(Mode::kString);
        case 'u':
          hex_left_ = 4;
          return To(Mode::kHex);
        default:
          return Fail();
      }
    case Mode::kHex:
      if (!IsHex(c)) return Fail();
      if (--hex_left_ == 0) return To(Mode::kString);
      return true;
    case Mode::kLiteral:
      if (c != literal_rest_.front()) return Fail();
      literal_rest_.remove_prefix(1);
      if (literal_rest_.empty()) return ValueEnded(at + 1);
      return true;
    case Mode::kNumMinus:
      if (c == '0') return To(Mode::kNumZero);
      if (!IsDigit(c)) return Fail();
      return To(Mode::kNumInt);
    case Mode::kNumZero:
    case Mode::kNumInt:
      if (IsDigit(c) && mode_ == Mode::kNumInt) return true;
      if (c == '.') return To(Mode::kNumDot);
      if (c == 'e' || c == 'E') return To(Mode::kNumExp);
      break;  // the number ended before this byte
    case Mode::kNumDot:
      if (!IsDigit(c)) return Fail();
      return To(Mode::kNumFrac);
    case Mode::kNumFrac:
      if (IsDigit(c)) return true;
      if (c == 'e' || c == 'E') return To(Mode::kNumExp);
      break;
    case Mode::kNumExp:
      if (c == '+' || c == '-') return To(Mode::kNumExpSign);
      if (!IsDigit(c)) return Fail();
      return To(Mode::kNumExpDigits);
    case Mode::kNumExpSign:
      if (!IsDigit(c)) return Fail();
      return To(Mode::kNumExpDigits);
    case Mode::kNumExpDigits:
      if (IsDigit(c)) return true;
      break;
  }
  // A number ended just before `c`, which belongs to what follows it.
  if (!ValueEnded(at)) return false;
  return Step(c, at);
}

}  // namespace vantora::host::wire
