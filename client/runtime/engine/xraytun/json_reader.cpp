#include "client/runtime/engine/xraytun/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "client/runtime/engine/xraytun/json_writer.h"
#include "client/runtime/internal/json/number.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/strings/quote.h"
#include "client/runtime/internal/strings/utf8.h"

namespace vantora::engine {
// Named rather than anonymous: the passed-through writer's state, declared in the header, holds
// a reader.
namespace lenient_internal {

using json = ConfigJson;

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Reads `text` from its start, keeping the buffers of earlier reads.
  void Restart(std::string_view text) {
    s_ = text;
    pos_ = 0;
  }

  Result<json> ReadDocument(const LenientShape* shape) {
    SkipSpace();
    if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
    json value;
    if (!ReadValue(value, 1, shape)) return error_;
    SkipSpace();
    if (pos_ < s_.size()) return Fail("invalid character " + Describe() + " after top-level value");
    return value;
  }

  // Writes the value at the reading position, text this reader has already accepted, as the
  // writer writes the tree ReadValue makes of it.
  void WriteValue(std::string& out, bool indent, int level) {
    SkipSpace();
    switch (s_[pos_]) {
      case '{':
        WriteObject(out, indent, level);
        return;
      case '[':
        WriteArray(out, indent, level);
        return;
      case '"':
        if (CopyPlainString(out)) return;
        scratch_.clear();
        ReadString(scratch_);
        vantora::json::AppendQuoted(out, scratch_, vantora::json::Escaping::kHtmlSafe);
        return;
      case 't':
        pos_ += 4;
        out += "true";
        return;
      case 'f':
        pos_ += 5;
        out += "false";
        return;
      case 'n':
        pos_ += 4;
        out += "null";
        return;
      default: {
        if (CopyPlainInteger(out)) return;
        double value = 0;
        ReadNumber(value);
        (void)AppendJsonNumber(out, value);  // the reader accepts finite numbers only
        return;
      }
    }
  }

 private:
  // A text of printable ASCII without escapes or the characters the writer escapes ('<', '>',
  // '&') is written as it was read: copied with its quotes. False, having read nothing, for
  // any other text.
  bool CopyPlainString(std::string& out) {
    const size_t end = WrittenAsReadEnd(pos_ + 1);
    if (end == s_.size() || s_[end] != '"') return false;
    out.append(s_.substr(pos_, end + 1 - pos_));
    pos_ = end + 1;
    return true;
  }

  // An integer of at most 15 digits is a double exactly, and the writer's shortest form of it
  // is its own digits: copied as read. False, having read nothing, for any other number.
  bool CopyPlainInteger(std::string& out) {
    const size_t end = PlainIntegerEnd();
    if (end == std::string_view::npos) return false;
    out.append(s_.substr(pos_, end - pos_));
    pos_ = end;
    return true;
  }
  // Where the integer CopyPlainInteger copies ends, or npos when the reading position holds no
  // such integer.
  size_t PlainIntegerEnd() const {
    size_t end = pos_ + (s_[pos_] == '-' ? 1 : 0);
    const size_t first_digit = end;
    while (end < s_.size() && s_[end] >= '0' && s_[end] <= '9') ++end;
    if (end == first_digit || end - first_digit > 15) return std::string_view::npos;
    if (end < s_.size() && (s_[end] == '.' || s_[end] == 'e' || s_[end] == 'E')) {
      return std::string_view::npos;
    }
    return end;
  }
  // Where the run of bytes from `from` that `escaping` leaves as they are in a text ends (at the
  // end of the text at the latest): printable ASCII but the quote and the backslash, and for
  // kHtmlSafe not <, > or & either (json::kPlainTextBytes). Under the default escaping, which the
  // reading of every text takes, eight bytes at a time, every byte that ends the run marked at
  // once (marking three more kinds of byte costs as much as the byte-by-byte loop).
  template <vantora::json::Escaping escaping>
  size_t PlainEnd(size_t from) const {
    if constexpr (escaping == vantora::json::Escaping::kDefault) {
      constexpr uint64_t kOnes = 0x0101010101010101u, kHighBits = 0x8080808080808080u;
      // The high bit of each byte equal to `byte` (the zero bytes of `word ^ kOnes * byte`). A
      // borrow can only mark bytes after one marked rightly, so the first marked byte is right;
      // likewise for the control characters below.
      constexpr uint64_t kQuotes = kOnes * '"', kBackslashes = kOnes * '\\';
      while (s_.size() - from >= 8) {
        uint64_t word;
        std::memcpy(&word, s_.data() + from, sizeof word);
        const uint64_t quotes = word ^ kQuotes, backslashes = word ^ kBackslashes;
        // Control characters (below 0x20), bytes beyond ASCII, quotes and backslashes.
        const uint64_t ends = (((word - kOnes * 0x20) & ~word) | word |
                               ((quotes - kOnes) & ~quotes) |
                               ((backslashes - kOnes) & ~backslashes)) &
                              kHighBits;
        if (ends != 0) return from + FirstMarkedByte(ends);
        from += 8;
      }
    }
    constexpr const std::array<bool, 256>& plain =
        vantora::json::kPlainTextBytes[static_cast<size_t>(escaping)];
    while (from < s_.size() && plain[static_cast<unsigned char>(s_[from])]) ++from;
    return from;
  }
  // The place in its word of the first byte (in the text's order) that has a bit of `marks`.
  static size_t FirstMarkedByte(uint64_t marks) {
    const int bits = std::endian::native == std::endian::little ? std::countr_zero(marks)
                                                                : std::countl_zero(marks);
    return static_cast<size_t>(bits) / 8;
  }
  // Where the text of plain bytes that begins at `from` (after its opening quote) ends, at its
  // closing quote; elsewhere when the text holds an escape or a byte the writer writes otherwise.
  size_t WrittenAsReadEnd(size_t from) const {
    return PlainEnd<vantora::json::Escaping::kHtmlSafe>(from);
  }

  // While a value is passed through, whether its text is already exactly what WriteValue would
  // write of it: without blanks (compact), or indented as the writer indents from the level its
  // first line break gives; members in strictly ascending order of name, texts and numbers as
  // CopyPlainString and CopyPlainInteger copy them. Text a configuration writer has already put
  // in this form (most of a large subscription) is then copied as a whole when it is written,
  // not taken apart and written again. Followed as the text is checked, so it costs no second
  // reading.
  struct WrittenForm {
    bool compact = true;
    bool indented = true;
    int level = -1;       // of the passed-through value when indented; -1 until a break shows it
    int root_depth = 0;   // the reading depth of the passed-through value
    void Clear() { compact = indented = false; }
    bool Any() const { return compact || indented; }
  };
  // What SkipSpaceNoting found: no blanks, or blanks other than one line break and blanks after
  // it (else the number of those blanks).
  static constexpr int kNoBlanks = -1, kOtherBlanks = -2;
  // Skips blanks as SkipSpace does, and while a passed-through value is read, tells what they
  // were (kNoBlanks otherwise).
  int SkipSpaceNoting() {
    if (!tracking_) {
      SkipSpace();
      return kNoBlanks;
    }
    const size_t from = pos_;
    if (pos_ < s_.size() && s_[pos_] == '\n') {
      ++pos_;
      SkipBlanks();
      while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
      if (pos_ == s_.size() || !IsBlank(s_[pos_])) return static_cast<int>(pos_ - from - 1);
    }
    SkipSpace();
    return pos_ == from ? kNoBlanks : kOtherBlanks;
  }
  // A blank, a tab, a line feed or a carriage return: one bit of a word each.
  static bool IsBlank(char c) {
    constexpr uint64_t kBlanks = 1ull << ' ' | 1ull << '\t' | 1ull << '\n' | 1ull << '\r';
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' && (kBlanks >> byte & 1) != 0;
  }
  // Notes blanks read at a place that takes none.
  void NoteNoBlanks(int blanks) {
    if (blanks != kNoBlanks) form_.Clear();
  }
  // Notes the blanks read from `from` to the reading position after a colon.
  void NoteColonBlanks(size_t from) {
    if (pos_ != from) form_.compact = false;
    if (pos_ != from + 1 || s_[from] != ' ') form_.indented = false;
  }
  // Notes blanks read before an element at reading depth `depth` (or before the closing bracket
  // of a value at that depth): a line break and two blanks a level.
  void NoteBreak(int blanks, int depth) {
    if (blanks != kNoBlanks) form_.compact = false;
    if (!form_.indented) return;
    const int level = blanks / 2 - (depth - form_.root_depth);
    if (blanks < 0 || blanks % 2 != 0 || level < 0 ||
        (form_.level >= 0 && level != form_.level)) {
      form_.indented = false;
      return;
    }
    form_.level = level;
  }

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
    while (pos_ < s_.size() && IsBlank(s_[pos_])) {
      ++pos_;
      SkipBlanks();
    }
  }
  // Skips a run of blanks (' '), as indentation has long ones: eight bytes at a time, the first
  // that is not a blank found in the word that holds it. The last few bytes of the text are left
  // to the caller.
  void SkipBlanks() {
    while (s_.size() - pos_ >= 8) {
      uint64_t word;
      std::memcpy(&word, s_.data() + pos_, sizeof word);
      // Zero bytes where the blanks are.
      const uint64_t other = word ^ 0x2020202020202020u;
      if (other != 0) {
        pos_ += FirstMarkedByte(other);
        return;
      }
      pos_ += 8;
    }
  }

  static const LenientShape* MemberShape(const LenientShape* shape, std::string_view name) {
    if (shape == nullptr) return nullptr;
    for (const LenientMember& member : shape->members) {
      if (member.name == name) return member.shape;
    }
    return shape->other_members;
  }
  static const LenientShape* ElementShape(const LenientShape* shape, size_t index) {
    if (shape == nullptr) return nullptr;
    return index == 0 ? shape->first_element : shape->other_elements;
  }

  bool ReadValue(json& out, int depth, const LenientShape* shape) {
    if (pos_ >= s_.size()) return FailHere("");
    const char c = s_[pos_];
    if (shape != nullptr && shape->pass_through && (c == '{' || c == '[')) {
      // Checked exactly as a decoded value is, then kept as the text it was read from.
      const size_t start = pos_;
      form_ = WrittenForm{.root_depth = depth};
      tracking_ = true;
      const bool skipped = SkipValue(depth);
      tracking_ = false;
      if (!skipped) return false;
      // Sized first and filled in one copy: built from the text's iterators, the bytes would be
      // converted and appended one by one.
      json::binary_t::container_type source(pos_ - start);
      std::memcpy(source.data(), s_.data() + start, source.size());
      out = json::binary(std::move(source), PassedThroughSubtype(form_));
      return true;
    }
    switch (c) {
      case '{': {
        out = json::object();
        auto& members = out.get_ref<json::object_t&>();
        return ParseObject(depth, [&](json::string_t* key) {
          const LenientShape* member_shape = MemberShape(shape, *key);
          // The value is read in its place in the tree (a map's members never move). A repeated
          // name's value is read over the one before, so the last one stays; a name that comes
          // after the ones before it (as written configurations mostly have them) goes in at
          // the end without a search.
          const auto member = members.try_emplace(members.end(), std::move(*key));
          return ReadValue(member->second, depth + 1, member_shape);
        });
      }
      case '[': {
        // The elements gather on a stack shared by every array being read, so the array is
        // made once at its final size rather than grown element by element.
        const size_t base = elements_.size();
        const bool read = ParseArray(depth, [&](size_t index) {
          // Read in its place on the stack: arrays inside the element add theirs after it and
          // take them away again, which leaves the elements of a deque where they are.
          return ReadValue(elements_.emplace_back(), depth + 1, ElementShape(shape, index));
        });
        if (read) {
          json::array_t array;
          array.reserve(elements_.size() - base);
          std::move(elements_.begin() + static_cast<ptrdiff_t>(base), elements_.end(),
                    std::back_inserter(array));
          out = std::move(array);
        }
        elements_.resize(base);
        return read;
      }
      case '"': {
        // Read straight into the tree's own text, which the open arena holds.
        out = json::string_t();
        return ReadString(out.get_ref<json::string_t&>());
      }
      case 't':
        if (!ReadLiteral("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!ReadLiteral("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!ReadLiteral("null")) return false;
        out = nullptr;
        return true;
      default: {
        if (c != '-' && (c < '0' || c > '9')) return FailHere("looking for beginning of value");
        double value = 0;
        if (!ReadNumber(value)) return false;
        out = value;
        return true;
      }
    }
  }

  // The same checks as ReadValue, building nothing.
  bool SkipValue(int depth) {
    if (pos_ >= s_.size()) return FailHere("");
    switch (s_[pos_]) {
      case '{':
        // The names are checked, not kept.
        return ParseObject(depth, [&](const json::string_t*) { return SkipValue(depth + 1); },
                           /*keep_names=*/false);
      case '[':
        return ParseArray(depth, [&](size_t) { return SkipValue(depth + 1); });
      case '"':
        return SkipString();
      case 't':
        return ReadLiteral("true");
      case 'f':
        return ReadLiteral("false");
      case 'n':
        return ReadLiteral("null");
      default: {
        const char c = s_[pos_];
        if (c != '-' && (c < '0' || c > '9')) return FailHere("looking for beginning of value");
        if (tracking_ && PlainIntegerEnd() == std::string_view::npos) form_.Clear();
        double value = 0;
        return ReadNumber(value);
      }
    }
  }

  // The same checks as ReadString, keeping nothing.
  bool SkipString() {
    if (tracking_) {
      // A text the writer writes as it is, or one that breaks the written form.
      const size_t end = WrittenAsReadEnd(pos_ + 1);
      if (end < s_.size() && s_[end] == '"') {
        pos_ = end + 1;
        return true;
      }
      form_.Clear();
    }
    // A text of plain ASCII needs no decoding to be checked.
    const size_t end = PlainRunEnd(pos_ + 1);
    if (end < s_.size() && s_[end] == '"') {
      pos_ = end + 1;
      return true;
    }
    scratch_.clear();
    return ReadString(scratch_);
  }

  bool ReadLiteral(std::string_view word) {
    for (char c : word) {
      if (pos_ >= s_.size() || s_[pos_] != c) return FailHere("in literal");
      ++pos_;
    }
    return true;
  }

  // Reads an object's members; `on_member(key)` reads the value at the reading position, `key`
  // pointing to the member's name, or null when the names are not kept.
  template <typename OnMember>
  bool ParseObject(int depth, OnMember&& on_member, bool keep_names = true) {
    if (depth > kMaxJsonDepth) {
      Fail("exceeded max nesting depth " + std::to_string(kMaxJsonDepth));
      return false;
    }
    ++pos_;
    // The blanks before the member (for the written form of passed-through text).
    int blanks = SkipSpaceNoting();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      if (tracking_) NoteNoBlanks(blanks);
      ++pos_;
      return true;
    }
    // A member's name as the tree keeps it, moved into the tree without a copy.
    json::string_t key;
    // The name before, while passed-through text may be in written form.
    std::string_view previous_name;
    for (bool first = true;; first = false) {
      if (!first) blanks = SkipSpaceNoting();
      if (tracking_) NoteBreak(blanks, depth + 1);
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        return FailHere("looking for beginning of object key string");
      }
      if (keep_names) {
        key.clear();
        if (!ReadString(key)) return false;
      } else {
        const size_t name_at = pos_;
        if (!SkipString()) return false;
        if (tracking_ && form_.Any()) {
          const std::string_view name = s_.substr(name_at + 1, pos_ - name_at - 2);
          if (!first && !(previous_name < name)) form_.Clear();
          previous_name = name;
        }
      }
      size_t space = pos_;
      SkipSpace();
      if (tracking_ && pos_ != space) form_.Clear();
      if (pos_ >= s_.size() || s_[pos_] != ':') return FailHere("after object key");
      ++pos_;
      space = pos_;
      SkipSpace();
      if (tracking_) NoteColonBlanks(space);
      if (!on_member(keep_names ? &key : nullptr)) return false;
      blanks = SkipSpaceNoting();
      if (pos_ >= s_.size()) return FailHere("");
      if (s_[pos_] == ',') {
        if (tracking_) NoteNoBlanks(blanks);
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        if (tracking_) NoteBreak(blanks, depth);
        ++pos_;
        return true;
      }
      return FailHere("after object key:value pair");
    }
  }

  // Reads an array's elements; `on_element(index)` reads the value at the reading position.
  template <typename OnElement>
  bool ParseArray(int depth, OnElement&& on_element) {
    if (depth > kMaxJsonDepth) {
      Fail("exceeded max nesting depth " + std::to_string(kMaxJsonDepth));
      return false;
    }
    ++pos_;
    int blanks = SkipSpaceNoting();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      if (tracking_) NoteNoBlanks(blanks);
      ++pos_;
      return true;
    }
    for (size_t index = 0;; ++index) {
      if (index != 0) blanks = SkipSpaceNoting();
      if (tracking_) NoteBreak(blanks, depth + 1);
      if (!on_element(index)) return false;
      blanks = SkipSpaceNoting();
      if (pos_ >= s_.size()) return FailHere("");
      if (s_[pos_] == ',') {
        if (tracking_) NoteNoBlanks(blanks);
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        if (tracking_) NoteBreak(blanks, depth);
        ++pos_;
        return true;
      }
      return FailHere("after array element");
    }
  }

  static void NewLine(std::string& out, bool indent, int level) {
    if (indent) AppendNewLine(out, level);
  }
  // `lead` (an opening bracket or a comma), then the line break of an element at `level`.
  static void Break(std::string& out, bool indent, char lead, int level) {
    if (indent) {
      AppendNewLine(out, level, lead);
    } else {
      out += lead;
    }
  }

  void WriteArray(std::string& out, bool indent, int level) {
    ++pos_;
    SkipSpace();
    if (s_[pos_] == ']') {
      ++pos_;
      out += "[]";
      return;
    }
    for (char lead = '[';; lead = ',') {
      Break(out, indent, lead, level + 1);
      WriteValue(out, indent, level + 1);
      SkipSpace();
      if (s_[pos_++] == ']') break;  // else the comma
    }
    NewLine(out, indent, level);
    out += ']';
  }

  // Members are written in the order read; when that order is not strictly by name, the written
  // members are put in order afterwards and a repeated name keeps only its last one.
  void WriteObject(std::string& out, bool indent, int level) {
    ++pos_;
    SkipSpace();
    if (s_[pos_] == '}') {
      ++pos_;
      out += "{}";
      return;
    }
    // Where the members begin, after the opening brace.
    const size_t body = out.size() + 1;
    // This object's members are the entries of `written_` from `first` on; the objects inside
    // its values add theirs after them and take them away again before they return.
    const size_t first = written_.size();
    bool ordered = true;
    while (true) {
      SkipSpace();
      Written member;
      // A member's text begins after the brace or comma that leads it.
      member.begin = out.size() + 1;
      Break(out, indent, written_.size() > first ? ',' : '{', level + 1);
      const size_t quoted = out.size();
      if (CopyPlainString(out)) {
        member.name.assign(out, quoted + 1, out.size() - quoted - 2);
      } else {
        ReadString(member.name);
        vantora::json::AppendQuoted(out, member.name, vantora::json::Escaping::kHtmlSafe);
      }
      if (written_.size() > first) {
        ordered = ordered && written_.back().name < member.name;
      }
      SkipSpace();
      ++pos_;  // the colon
      out += indent ? std::string_view(": ") : std::string_view(":");
      WriteValue(out, indent, level + 1);
      member.end = out.size();
      written_.push_back(std::move(member));
      SkipSpace();
      if (s_[pos_++] == '}') break;  // else the comma
    }
    if (!ordered) {
      const auto members = std::span(written_).subspan(first);
      std::vector<size_t> order(members.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return members[a].name < members[b].name; });
      const std::string written = out.substr(body);
      out.resize(body);
      for (size_t i = 0; i < order.size(); ++i) {
        const Written& member = members[order[i]];
        if (i + 1 < order.size() && members[order[i + 1]].name == member.name) continue;
        if (out.size() > body) out += ',';
        out.append(written, member.begin - body, member.end - member.begin);
      }
    }
    written_.resize(first);
    NewLine(out, indent, level);
    out += '}';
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

  // Where the run of text characters from `from` that stand for themselves (ASCII, no quote,
  // backslash or control character) ends.
  size_t PlainRunEnd(size_t from) const {
    return PlainEnd<vantora::json::Escaping::kDefault>(from);
  }

  // Appends the UTF-8 form of `c` to a text of either kind (encoded aside: it is a few bytes,
  // held inline).
  template <typename String>
  static void AppendRune(String& out, char32_t c) {
    std::string encoded;
    strings::AppendUtf8(encoded, c);
    out += encoded;
  }

  // Appends the text at the reading position, decoded, to `out` (a text of the tree or of the
  // reader's own).
  template <typename String>
  bool ReadString(String& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy the plain run in one go: most strings have no escapes and are ASCII.
      const size_t run = PlainRunEnd(pos_);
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
          AppendRune(out, strings::kReplacementChar);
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
          AppendRune(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
        pos_ = save;  // the second escape is read again on its own
      }
      AppendRune(out, (unit >= 0xD800 && unit <= 0xDFFF) ? strings::kReplacementChar : unit);
    }
  }

  bool ReadNumber(double& out) {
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
    out = vantora::json::ParseDoubleSaturating(literal);
    if (std::isinf(out)) {
      Fail("number " + std::string(literal) + " is out of range for a double");
      return false;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  Error error_{"json_syntax"};
  std::string scratch_;  // texts that are checked or rewritten, not kept
  // The elements of the arrays being read, innermost last. Kept in blocks of a few hundred bytes
  // rather than one buffer that grows: a request for a large block makes the allocator first
  // merge every small block freed before it, which costs more than the reading itself.
  std::deque<json> elements_;
  // A member an object's writing has written: its name, and where its text lies in the output.
  struct Written {
    std::string name;
    size_t begin, end;
  };
  std::vector<Written> written_;
  // Whether a passed-through value is being read, and what is known of its form.
  bool tracking_ = false;
  WrittenForm form_;

  // The subtype of a passed-through value's binary: the tag, and the written form its text is in.
  static std::uint64_t PassedThroughSubtype(const WrittenForm& form) {
    std::uint64_t subtype = kPassedThroughSubtype;
    if (form.compact) subtype |= kCompactForm;
    if (form.indented && form.level >= 0) {
      subtype |= kIndentedForm | (static_cast<std::uint64_t>(form.level) << kLevelShift);
    }
    return subtype;
  }

 public:
  // Whether text of a passed-through value with `subtype` is written as it is at `level`.
  static bool WrittenAsItIs(std::uint64_t subtype, bool indent, int level) {
    if (!indent) return (subtype & kCompactForm) != 0;
    return (subtype & kIndentedForm) != 0 &&
           subtype >> kLevelShift == static_cast<std::uint64_t>(level);
  }
  static constexpr std::uint64_t kTagMask = 0xffff;

 private:
  static constexpr std::uint64_t kCompactForm = 1u << 16, kIndentedForm = 1u << 17;
  static constexpr int kLevelShift = 32;
};

}  // namespace lenient_internal

using lenient_internal::Reader;

const LenientShape kPassThroughShape{.pass_through = true};

bool IsPassedThrough(const ConfigJson& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         (value.get_binary().subtype() & Reader::kTagMask) == kPassedThroughSubtype;
}

const ConfigJson* FindMember(const ConfigJson& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto& members = value.get_ref<const ConfigJson::object_t&>();
  // The objects looked into are mostly small (an outbound, its settings, a rule): walked in order,
  // most of their names differ from `name` in length and are passed without a byte compared,
  // where the tree's search compares every name it meets byte by byte.
  if (members.size() <= 8) {
    for (const auto& [key, member] : members) {
      if (std::string_view(key) == name) return &member;
    }
    return nullptr;
  }
  const auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

const ConfigText* FindText(const ConfigJson& value, std::string_view name) {
  const ConfigJson* member = FindMember(value, name);
  if (member == nullptr || !member->is_string()) return nullptr;
  return &member->get_ref<const ConfigText&>();
}

Result<ConfigJson> ReadLenientJson(std::string_view text, const LenientShape* shape) {
  Reader reader(text);
  return reader.ReadDocument(shape);
}

struct PassedThroughWriter::State {
  Reader reader{std::string_view()};
};

PassedThroughWriter::PassedThroughWriter() : state_(std::make_unique<State>()) {}
PassedThroughWriter::~PassedThroughWriter() = default;

void PassedThroughWriter::Append(std::string& out, const ConfigJson& value, bool indent,
                                 int level) {
  const auto& bytes = value.get_binary();
  const std::string_view source(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (Reader::WrittenAsItIs(bytes.subtype(), indent, level)) {
    out.append(source);
    return;
  }
  state_->reader.Restart(source);
  state_->reader.WriteValue(out, indent, level);
}

}  // namespace vantora::engine
