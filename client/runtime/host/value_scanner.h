// Finding where the first JSON value of a byte stream ends while the bytes still arrive: the
// scanner keeps its place (string and escape state, nesting, the token it is inside) between
// calls, so each byte is looked at once however the stream is cut into reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantora::host::wire {

// Nesting deeper than this is refused rather than followed (bounded work per message).
inline constexpr size_t kMaxNesting = 10000;

enum class ScanState {
  kComplete,    // one whole value: [begin, end)
  kIncomplete,  // the data ends inside the value (more bytes could complete it)
  kInvalid,     // no continuation can make it a value
};

class ValueScanner {
 public:
  // Scans `more`, the bytes that follow everything fed before. Once the value is complete or
  // invalid the state stays so and later bytes are not looked at. A number that reaches the end
  // of the bytes so far is incomplete: a later byte could still extend it.
  ScanState Feed(std::string_view more);

  ScanState state() const { return state_; }
  // Stream offsets: the value's first byte (after leading white space) and, once complete, one
  // past its last byte.
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }

 private:
  enum class Mode : uint8_t {
    kValue,         // a value must start
    kValueOrClose,  // right after '[': a value or ']'
    kKeyOrClose,    // right after '{': a key or '}'
    kKey,           // after a comma in an object
    kColon,         // after a key
    kAfterValue,    // inside a container after a value: a comma or the closer
    kString,
    kEscape,
    kHex,
    kLiteral,
    kNumMinus,
    kNumZero,
    kNumInt,
    kNumDot,
    kNumFrac,
    kNumExp,
    kNumExpSign,
    kNumExpDigits,
  };

  // One byte at stream offset `at`; false once the state is final.
  bool Step(char c, size_t at);
  bool StartValue(char c, size_t at);
  bool ValueEnded(size_t end);
  bool Fail();
  bool To(Mode mode) {
    mode_ = mode;
    return true;
  }

  ScanState state_ = ScanState::kIncomplete;
  Mode mode_ = Mode::kValue;
  bool started_ = false;
  bool string_is_key_ = false;
  uint8_t hex_left_ = 0;
  std::string_view literal_rest_;
  std::vector<char> open_;  // '{' or '[' per level
  size_t offset_ = 0;       // bytes fed so far
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace vantora::host::wire
