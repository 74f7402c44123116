#include "client/runtime/internal/json/strict.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "client/runtime/internal/ids/keyed_hash.h"
#include "client/runtime/internal/json/codes.h"
#include "client/runtime/internal/json/fold.h"
#include "client/runtime/internal/json/scanner.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/utf8.h"

namespace vantora::json {
namespace {

// How each byte behaves inside a string literal; kPlain bytes are skipped in a tight loop.
enum ByteClass : uint8_t { kPlain, kQuote, kBackslash, kControl, kNonAscii };

constexpr std::array<uint8_t, 256> MakeStringClasses() {
  std::array<uint8_t, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20) {
      classes[b] = kControl;
    } else if (b == '"') {
      classes[b] = kQuote;
    } else if (b == '\\') {
      classes[b] = kBackslash;
    } else if (b >= 0x80) {
      classes[b] = kNonAscii;
    } else {
      classes[b] = kPlain;
    }
  }
  return classes;
}
constexpr std::array<uint8_t, 256> kStringClasses = MakeStringClasses();

// The first byte at or after `p` that is not kPlain (or `end`). Sixteen bytes at a time: a byte
// is special when it is a quote or a backslash or, read as a signed number, below 0x20, which
// takes in both the control characters and every byte of a multi-byte UTF-8 sequence.
const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kStringClasses[static_cast<uint8_t>(*p)] == kPlain) ++p;
  return p;
}

// ASCII folding: a lower-case letter becomes its capital, the smallest member of its orbit
// (FoldRune gives the same for every ASCII byte).
char FoldAscii(char c) { return static_cast<unsigned char>(c - 'a') < 26 ? c - ('a' - 'A') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Up to this many keys an object checks each new key against the earlier ones at once; a
// larger object sorts its folded keys when it closes, so huge objects stay O(n log n).
constexpr size_t kLinearKeys = 16;

class Scanner {
 public:
  Scanner(std::string_view doc, uint32_t options, int max_depth, std::vector<Member>* members,
          internal::ScanSink* sink)
      : begin_(doc.data()),
        p_(doc.data()),
        end_(doc.data() + doc.size()),
        options_(options),
        max_depth_(max_depth),
        members_(members),
        sink_(sink) {
    stack_.reserve(16);
  }

  Status Run();

 private:
  struct Frame {
    bool object;
    size_t first_key;    // index into keys_ of this object's first key
    size_t arena_begin;  // where this object's folded keys start in arena_
  };
  // A folded key of an open object; its bytes are arena_[begin, begin + size).
  struct Key {
    size_t hash;  // set only when a large object sorts its keys
    size_t begin;
    size_t size;
    size_t offset;  // of the key's opening quote, for the error text
  };

  // `kind` is the failure's code under kNameSyntaxFailures.
  bool Fail(const char* reason, const char* at, std::string_view kind) {
    fail_reason_ = reason;
    fail_at_ = at;
    fail_kind_ = kind;
    return false;
  }
  Error MakeError() const {
    const size_t offset = static_cast<size_t>(fail_at_ - begin_);
    const std::string_view code = (options_ & kNameSyntaxFailures) != 0 ? fail_kind_ : kInvalid;
    if (depth_failed_) {
      return Error::WithText(
          std::string(code),
          fmt::format("{}: nesting deeper than {} at offset {}", code, max_depth_, offset));
    }
    return Error::WithText(std::string(code),
                           fmt::format("{}: {} at offset {}", code, fail_reason_, offset));
  }

  void SkipWhiteSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool ScanString(std::string* decoded);
  bool ScanEscape(char32_t* out);
  bool Replacing() const { return (options_ & kReplaceInvalidText) != 0; }
  bool ExactKeys() const { return (options_ & kExactKeys) != 0; }
  const char* DuplicateReason() const {
    return ExactKeys() ? "duplicate key" : "duplicate key after case folding";
  }
  bool ScanNumber();
  bool ScanLiteral(std::string_view word);
  bool ScanKey();
  // The key whose folded bytes end the arena from `begin`: refused when the open object already
  // has an equal one.
  bool AddKey(const Frame& frame, size_t begin, const char* key_at);
  bool CloseObject(const Frame& frame);
  std::string_view KeyBytes(const Key& key) const {
    return std::string_view(arena_).substr(key.begin, key.size);
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const uint32_t options_;
  const int max_depth_;
  std::vector<Member>* const members_;
  internal::ScanSink* const sink_;

  std::vector<Frame> stack_;  // the open arrays and objects
  int depth_ = 0;             // their number; also the depth of the next value
  bool repaired_ = false;     // the string just read had text replaced
  std::vector<Key> keys_;
  std::string arena_;
  std::string decoded_;  // the key just read, or a string value when a sink wants it
  const char* member_start_ = nullptr;

  const char* fail_reason_ = "";
  std::string_view fail_kind_ = kInvalid;
  bool depth_failed_ = false;
  const char* fail_at_ = nullptr;
};

Status Scanner::Run() {
  enum class Next { kValue, kKey, kAfterValue };
  Next next = Next::kValue;
  if ((options_ & kSkipByteOrderMark) != 0 && end_ - p_ >= 3 &&
      std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) {
    p_ += 3;
  }
  SkipWhiteSpace();
  for (;;) {
    switch (next) {
      case Next::kValue: {
        if (depth_ > max_depth_) {
          depth_failed_ = true;
          Fail("nesting too deep", p_, kNestingTooDeep);
          return MakeError();
        }
        if (p_ == end_) {
          Fail("unexpected end of input", p_, kUnexpectedEnd);
          return MakeError();
        }
        if (members_ != nullptr && depth_ == 1 && !stack_[0].object) {
          members_->push_back(Member{});  // an element of a top-level array
          member_start_ = p_;
        }
        const char c = *p_;
        if (c == '{' || c == '[') {
          stack_.push_back(Frame{c == '{', keys_.size(), arena_.size()});
          ++depth_;
          ++p_;
          if (sink_ != nullptr) {
            if (c == '{') {
              sink_->BeginObject();
            } else {
              sink_->BeginArray();
            }
          }
          SkipWhiteSpace();
          if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
            ++p_;
            --depth_;
            stack_.pop_back();
            if (sink_ != nullptr) sink_->End();
            next = Next::kAfterValue;
          } else {
            next = c == '{' ? Next::kKey : Next::kValue;
          }
          break;
        }
        bool ok;
        const char* at = p_;
        if (c == '"') {
          if (sink_ == nullptr) {
            ok = ScanString(nullptr);
          } else {
            decoded_.clear();
            ok = ScanString(&decoded_);
            if (ok) sink_->String(decoded_);
          }
        } else if (c == '-' || IsDecimalDigit(c)) {
          ok = ScanNumber();
          if (ok && sink_ != nullptr) {
            sink_->Number(std::string_view(at, static_cast<size_t>(p_ - at)));
          }
        } else if (c == 't' || c == 'f') {
          ok = ScanLiteral(c == 't' ? "true" : "false");
          if (ok && sink_ != nullptr) sink_->Bool(c == 't');
        } else if (c == 'n') {
          ok = ScanLiteral("null");
          if (ok && sink_ != nullptr) sink_->Null();
        } else {
          ok = Fail("unexpected character", p_, kNumberInvalid);
        }
        if (!ok) return MakeError();
        next = Next::kAfterValue;
        break;
      }
      case Next::kKey: {
        if (p_ == end_) {
          Fail("unexpected end of input", p_, kObjectKeyInvalid);
          return MakeError();
        }
        if (*p_ != '"') {
          Fail("expected a string key", p_, kObjectKeyInvalid);
          return MakeError();
        }
        if (!ScanKey()) return MakeError();
        if (sink_ != nullptr) sink_->Key(decoded_);
        SkipWhiteSpace();
        if (p_ == end_ || *p_ != ':') {
          Fail("expected ':' after a key", p_, kColonMissing);
          return MakeError();
        }
        ++p_;
        SkipWhiteSpace();
        if (members_ != nullptr && depth_ == 1) {
          members_->push_back(Member{decoded_, repaired_, {}, 0});
          member_start_ = p_;
        }
        next = Next::kValue;
        break;
      }
      case Next::kAfterValue: {
        if (members_ != nullptr && depth_ == 1) {
          Member& member = members_->back();
          member.offset = static_cast<size_t>(member_start_ - begin_);
          member.raw = std::string_view(member_start_, static_cast<size_t>(p_ - member_start_));
        }
        SkipWhiteSpace();
        if (depth_ == 0) {
          if (p_ != end_) {
            Fail("data after the top-level value", p_, kTrailingData);
            return MakeError();
          }
          return OkStatus();
        }
        const Frame& frame = stack_.back();
        if (p_ == end_) {
          Fail("unexpected end of input", p_,
               frame.object ? kObjectSeparatorInvalid : kArraySeparatorInvalid);
          return MakeError();
        }
        if (*p_ == ',') {
          ++p_;
          SkipWhiteSpace();
          next = frame.object ? Next::kKey : Next::kValue;
          break;
        }
        if (*p_ == (frame.object ? '}' : ']')) {
          if (frame.object && (options_ & kAllowDuplicateKeys) == 0 && !CloseObject(frame)) {
            return MakeError();
          }
          ++p_;
          --depth_;
          stack_.pop_back();
          if (sink_ != nullptr) sink_->End();
          break;  // still kAfterValue: the container was a value of its parent
        }
        Fail(frame.object ? "expected ',' or '}'" : "expected ',' or ']'", p_,
             frame.object ? kObjectSeparatorInvalid : kArraySeparatorInvalid);
        return MakeError();
      }
    }
  }
}

// p_ is at the opening quote. With `decoded`, the string's text (escapes resolved) is appended.
bool Scanner::ScanString(std::string* decoded) {
  const char* open = p_;
  ++p_;
  repaired_ = false;
  for (;;) {
    const char* run = p_;
    p_ = SkipPlain(p_, end_);
    if (decoded != nullptr) decoded->append(run, static_cast<size_t>(p_ - run));
    if (p_ == end_) return Fail("unterminated string", open, kStringUnterminated);
    switch (kStringClasses[static_cast<uint8_t>(*p_)]) {
      case kQuote:
        ++p_;
        return true;
      case kBackslash: {
        char32_t c;
        if (!ScanEscape(&c)) return false;
        if (decoded != nullptr) strings::AppendUtf8(*decoded, c);
        break;
      }
      case kControl:
        return Fail("control character in string", p_, kStringControlCharacter);
      default: {
        char32_t c;
        const size_t len = strings::DecodeUtf8(reinterpret_cast<const unsigned char*>(p_),
                                               static_cast<size_t>(end_ - p_), &c);
        if (len == 0) {
          if (!Replacing()) return Fail("invalid UTF-8", p_, kStringInvalid);
          repaired_ = true;
          if (decoded != nullptr) strings::AppendUtf8(*decoded, strings::kReplacementChar);
          ++p_;
          break;
        }
        if (decoded != nullptr) decoded->append(p_, len);
        p_ += len;
        break;
      }
    }
  }
}

// p_ is at a backslash inside a string; on success it is past the escape and *out holds the
// scalar value it stands for.
bool Scanner::ScanEscape(char32_t* out) {
  const char* at = p_;
  if (end_ - p_ < 2) return Fail("unterminated escape", at, kEscapeInvalid);
  switch (p_[1]) {
    case '"':
      *out = '"';
      break;
    case '\\':
      *out = '\\';
      break;
    case '/':
      *out = '/';
      break;
    case 'b':
      *out = '\b';
      break;
    case 'f':
      *out = '\f';
      break;
    case 'n':
      *out = '\n';
      break;
    case 'r':
      *out = '\r';
      break;
    case 't':
      *out = '\t';
      break;
    case 'u': {
      auto read_unit = [this](const char* u, char32_t* unit) {
        if (end_ - u < 6) return false;
        char32_t v = 0;
        for (int i = 2; i < 6; ++i) {
          const int h = HexValue(u[i]);
          if (h < 0) return false;
          v = (v << 4) | static_cast<char32_t>(h);
        }
        *unit = v;
        return true;
      };
      char32_t unit;
      if (!read_unit(p_, &unit)) return Fail("invalid \\u escape", at, kEscapeInvalid);
      p_ += 6;
      const auto lone = [&] {
        if (!Replacing()) return Fail("lone surrogate in \\u escape", at, kStringInvalid);
        repaired_ = true;
        *out = strings::kReplacementChar;
        return true;
      };
      if (unit >= 0xDC00 && unit <= 0xDFFF) return lone();
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        char32_t low;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u' || !read_unit(p_, &low) ||
            low < 0xDC00 || low > 0xDFFF) {
          return lone();  // a following escape is read again on its own
        }
        p_ += 6;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      *out = unit;
      return true;
    }
    default:
      return Fail("invalid escape", at, kEscapeInvalid);
  }
  p_ += 2;
  return true;
}

// Numbers are checked for syntax only; their size never matters here.
bool Scanner::ScanNumber() {
  const char* at = p_;
  // Under kNameSyntaxFailures a fraction or exponent without digits is left unread: the number
  // is its longest valid prefix and what follows is judged by the enclosing construct.
  const bool prefix = (options_ & kNameSyntaxFailures) != 0;
  if (*p_ == '-') ++p_;
  if (p_ == end_ || !IsDecimalDigit(*p_)) return Fail("invalid number", at, kNumberInvalid);
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && IsDecimalDigit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    const char* dot = p_;
    ++p_;
    if (p_ == end_ || !IsDecimalDigit(*p_)) {
      if (!prefix) return Fail("invalid number", at, kNumberInvalid);
      p_ = dot;
      return true;
    }
    while (p_ < end_ && IsDecimalDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    const char* exponent = p_;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !IsDecimalDigit(*p_)) {
      if (!prefix) return Fail("invalid number", at, kNumberInvalid);
      p_ = exponent;
      return true;
    }
    while (p_ < end_ && IsDecimalDigit(*p_)) ++p_;
  }
  return true;
}

bool Scanner::ScanLiteral(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return Fail("unexpected character", p_, kLiteralInvalid);
  }
  p_ += word.size();
  return true;
}

// p_ is at a key's opening quote. The key is read, its folded form (its decoded text with
// kExactKeys) added to the arena and checked against the open object's other keys; decoded_
// holds the key as text when a caller wants it. A key of plain ASCII (most are) is folded
// straight from the document.
bool Scanner::ScanKey() {
  const char* key_at = p_;
  const bool check = (options_ & kAllowDuplicateKeys) == 0;
  const bool wanted = sink_ != nullptr || (members_ != nullptr && depth_ == 1);
  const char* body = p_ + 1;
  const char* stop = SkipPlain(body, end_);
  if (stop < end_ && *stop == '"') {
    const size_t size = static_cast<size_t>(stop - body);
    p_ = stop + 1;
    repaired_ = false;
    if (wanted) decoded_.assign(body, size);
    if (!check) return true;
    const size_t begin = arena_.size();
    if (ExactKeys()) {
      arena_.append(body, size);
    } else {
      arena_.resize(begin + size);
      char* out = arena_.data() + begin;
      for (size_t i = 0; i < size; ++i) out[i] = FoldAscii(body[i]);
    }
    return AddKey(stack_.back(), begin, key_at);
  }
  decoded_.clear();
  if (!ScanString(&decoded_)) return false;
  if (!check) return true;
  const size_t begin = arena_.size();
  if (ExactKeys()) {
    arena_.append(decoded_);
  } else {
    AppendFoldedKey(decoded_, arena_);
  }
  return AddKey(stack_.back(), begin, key_at);
}

bool Scanner::AddKey(const Frame& frame, size_t begin, const char* key_at) {
  Key key{0, begin, arena_.size() - begin, static_cast<size_t>(key_at - begin_)};
  if (keys_.size() - frame.first_key < kLinearKeys) {
    const std::string_view bytes = KeyBytes(key);
    for (size_t i = frame.first_key; i < keys_.size(); ++i) {
      if (keys_[i].size == key.size && KeyBytes(keys_[i]) == bytes) {
        return Fail(DuplicateReason(), key_at, kDuplicateKey);
      }
    }
  }
  keys_.push_back(key);
  return true;
}

bool Scanner::CloseObject(const Frame& frame) {
  const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(frame.first_key);
  if (keys_.size() - frame.first_key > kLinearKeys) {
    for (auto it = first; it != keys_.end(); ++it) {
      it->hash = ids::KeyedHash{}(KeyBytes(*it));
    }
    std::sort(first, keys_.end(), [this](const Key& a, const Key& b) {
      if (a.hash != b.hash) return a.hash < b.hash;
      if (const int order = KeyBytes(a).compare(KeyBytes(b)); order != 0) return order < 0;
      return a.offset < b.offset;
    });
    // The hashes are this process's own, so the order of the keys differs from run to run: of
    // the repeated keys, the first repetition in the document is reported, as for a small
    // object, and the error is the same in every run.
    size_t repeated = SIZE_MAX;
    for (auto it = first; it + 1 < keys_.end(); ++it) {
      if (it->hash == (it + 1)->hash && KeyBytes(*it) == KeyBytes(*(it + 1))) {
        repeated = std::min(repeated, (it + 1)->offset);
      }
    }
    if (repeated != SIZE_MAX) return Fail(DuplicateReason(), begin_ + repeated, kDuplicateKey);
  }
  keys_.erase(first, keys_.end());
  arena_.resize(frame.arena_begin);
  return true;
}

Status CheckSize(std::string_view doc, const StrictLimits& limits) {
  if (limits.max_bytes != 0 && doc.size() > limits.max_bytes) {
    return Error::WithText(std::string(kTooLarge),
                           fmt::format("{}: document of {} bytes exceeds the limit of {} bytes",
                                       kTooLarge, doc.size(), limits.max_bytes));
  }
  return OkStatus();
}

}  // namespace

namespace internal {

Status Scan(std::string_view doc, const StrictLimits& limits, uint32_t options, int max_depth,
            std::vector<Member>* members, ScanSink* sink) {
  if (Status size = CheckSize(doc, limits); !size) return size;
  return Scanner(doc, options, max_depth, members, sink).Run();
}

}  // namespace internal

Status CheckStrict(std::string_view doc, const StrictLimits& limits) {
  return internal::Scan(doc, limits, kReadStrict, kMaxDepth, nullptr, nullptr);
}

bool UnambiguousJournalJSON(std::string_view doc) { return CheckStrict(doc).has_value(); }

namespace {

// The members (or elements) of the top-level `container` ('{' or '[').
Result<std::vector<Member>> Members(std::string_view doc, const StrictLimits& limits,
                                    uint32_t options, int max_depth, char container) {
  std::vector<Member> members;
  if (Status s = internal::Scan(doc, limits, options, max_depth, &members, nullptr); !s) {
    return s.error();
  }
  if ((options & kSkipByteOrderMark) != 0 && doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
  const size_t first = doc.find_first_not_of(strings::kJsonWhitespace);
  if (first == std::string_view::npos || doc[first] != container) {
    return Error::WithText(std::string(kMismatch),
                           fmt::format("{}: the document is not an {}", kMismatch,
                                       container == '{' ? "object" : "array"));
  }
  return members;
}

}  // namespace

Result<std::vector<Member>> TopLevelMembers(std::string_view doc, const StrictLimits& limits) {
  return Members(doc, limits, kReadStrict, kMaxDepth, '{');
}

Result<std::vector<Member>> TopLevelMembers(std::string_view doc, uint32_t options, int max_depth) {
  return Members(doc, {}, options, max_depth, '{');
}

Result<std::vector<std::string_view>> TopLevelElements(std::string_view doc, uint32_t options,
                                                       int max_depth) {
  Result<std::vector<Member>> elements = Members(doc, {}, options, max_depth, '[');
  if (!elements) return elements.error();
  std::vector<std::string_view> raw;
  raw.reserve(elements->size());
  for (const Member& element : *elements) raw.push_back(element.raw);
  return raw;
}

}  // namespace vantora::json
