#include "client/runtime/logmask/service_link.h"

#include <algorithm>
#include <array>
#include <vector>

#include "client/runtime/internal/ids/service_domains.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/internal/strings/utf8.h"

namespace vantora::logmask {
namespace {

// Stands in the read text for a code point that maps to nothing a host name, a link's structure
// or its end is made of.
constexpr char kOther = '\x01';

bool IsAsciiBlank(char c) { return strings::kAsciiWhitespace.find(c) != std::string_view::npos; }

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where a link ends: a blank, a quote or an angle bracket.
bool IsLinkEnd(char c) { return IsAsciiBlank(c) || c == '"' || c == '\'' || c == '<' || c == '>'; }

// Where an authority ends.
bool IsAuthorityEnd(char c) {
  return IsLinkEnd(c) || c == '/' || c == '?' || c == '#' || c == '\\';
}

// One unit of the text as written: a byte (raw, or a percent escape undone however many times
// its "%" was encoded again as "%25") or a code point (plain ASCII, or a JSON escape undone
// however many times its backslash was escaped again).
struct Unit {
  bool byte = false;
  char32_t value = 0;
  size_t end = 0;
};

char32_t Hex4(std::string_view text, size_t at) {
  char32_t value = 0;
  for (size_t i = at; i < at + 4; ++i)
    value = value * 16 + static_cast<char32_t>(strings::AsciiHexValue(text[i]));
  return value;
}

bool Hex4At(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return false;
  for (size_t i = at; i < at + 4; ++i) {
    if (!strings::IsAsciiHexDigit(text[i])) return false;
  }
  return true;
}

// A run of backslashes at `at` and the "u" and four hex digits after it: the end of the
// escape, or 0.
size_t UnicodeEscapeEnd(std::string_view text, size_t at) {
  size_t j = at;
  while (j < text.size() && text[j] == '\\') ++j;
  if (j == at || j >= text.size() || (text[j] != 'u' && text[j] != 'U') || !Hex4At(text, j + 1)) {
    return 0;
  }
  return j + 5;
}

// An HTML character reference at `at` ("&#47;", "&#x2F;", "&sol;", the "&" itself escaped again
// as "&amp;" any number of times): the character it stands for, or the "&" alone.
Unit ReadCharacterReference(std::string_view text, size_t at) {
  size_t j = at + 1;
  while (text.substr(j).starts_with("amp;")) j += 4;
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"sol;", '/'}, {"colon;", ':'},  {"period;", '.'}, {"quest;", '?'},
      {"num;", '#'}, {"commat;", '@'}, {"bsol;", '/'}};
  for (const auto& [name, value] : kNamed) {
    if (text.substr(j).starts_with(name))
      return {false, static_cast<char32_t>(value), j + name.size()};
  }
  if (j >= text.size() || text[j] != '#') return {false, '&', at + 1};
  ++j;
  const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
  if (hex) ++j;
  const size_t digits = j;
  char32_t value = 0;
  while (j < text.size() &&
         (hex ? strings::IsAsciiHexDigit(text[j]) : (text[j] >= '0' && text[j] <= '9'))) {
    value = std::min<char32_t>(
        value * (hex ? 16 : 10) + static_cast<char32_t>(strings::AsciiHexValue(text[j])), 0x110000);
    ++j;
  }
  if (j == digits) return {false, '&', at + 1};
  if (j < text.size() && text[j] == ';') ++j;  // browsers read the reference without it too
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    value = strings::kReplacementChar;
  }
  return {false, value, j};
}

Unit ReadUnit(std::string_view text, size_t at) {
  const char c = text[at];
  if (c == '%') {
    size_t j = at + 1;
    while (j + 1 < text.size() && strings::IsAsciiHexDigit(text[j]) &&
           strings::IsAsciiHexDigit(text[j + 1])) {
      const int value = strings::AsciiHexValue(text[j]) * 16 + strings::AsciiHexValue(text[j + 1]);
      if (value == '%' && j + 3 < text.size() && strings::IsAsciiHexDigit(text[j + 2]) &&
          strings::IsAsciiHexDigit(text[j + 3])) {
        j += 2;  // "%25" followed by more hex digits: one more layer of encoding
        continue;
      }
      return {true, static_cast<char32_t>(value), j + 2};
    }
    return {false, '%', at + 1};
  }
  if (c == '&') return ReadCharacterReference(text, at);
  if (c == '\\') {
    size_t j = at;
    while (j < text.size() && text[j] == '\\') ++j;
    if (j < text.size()) {
      const char escaped = text[j];
      // (A quote never follows: the backslashes before one end the run read.)
      if (escaped == '/') return {false, '/', j + 1};
      // An escaped blank may as well be a backslash before a path segment ("\\tok" in a link
      // written with backslashes): it neither ends a link nor joins a host name.
      if (escaped == 'n' || escaped == 'r' || escaped == 't' || escaped == 'f' || escaped == 'b') {
        return {false, kOther, j + 1};
      }
      if (const size_t end = UnicodeEscapeEnd(text, at)) {
        char32_t value = Hex4(text, end - 4);
        size_t last = end;
        if (value >= 0xD800 && value <= 0xDBFF) {
          const size_t low_end = UnicodeEscapeEnd(text, end);
          const char32_t low = low_end ? Hex4(text, low_end - 4) : 0;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
            last = low_end;
          }
        }
        if (value >= 0xD800 && value <= 0xDFFF) value = strings::kReplacementChar;
        return {false, value, last};
      }
    }
    // Backslashes that escape nothing stand for slashes, as a browser reads them in a link
    // ("https:\\\\host\\path").
    return {false, '/', j};
  }
  const auto byte = static_cast<unsigned char>(c);
  return {byte >= 0x80, byte, at + 1};
}

// What a code point above ASCII reads as in a host name: the ASCII characters it maps to, or
// kOther when it maps to anything else.
struct MappedCodePoint {
  char32_t code_point = 0;  // 0: an empty slot
  unsigned char length = 0;
  char ascii[11] = {};
  std::string_view Ascii() const { return {ascii, length}; }
};

MappedCodePoint MapCodePointNow(char32_t code_point) {
  MappedCodePoint out;
  out.code_point = code_point;
  const std::string mapped = strings::MapHostNameCodePoint(code_point);
  const bool ascii = mapped.size() <= sizeof out.ascii &&
                     std::all_of(mapped.begin(), mapped.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    out.ascii[0] = kOther;
    out.length = 1;
    return out;
  }
  for (char c : mapped) out.ascii[out.length++] = strings::AsciiToLower(c);
  return out;
}

// The mapping through a small cache of each thread: text in another script repeats few code
// points, and each costs a lookup in the mapping's data otherwise.
const MappedCodePoint& MapCodePoint(char32_t code_point) {
  thread_local std::array<MappedCodePoint, 512> cache;
  MappedCodePoint& slot = cache[code_point % cache.size()];
  if (slot.code_point != code_point) slot = MapCodePointNow(code_point);
  return slot;
}

// A run of the text between blanks or quotes as the host would be read from it: each character
// the units map to, and where in the text the unit of each starts. Most characters stand one
// byte after the one before; only where that breaks (an escape, a multi-byte code point) is the
// place kept, so plain text needs no more memory than its characters.
class ReadRun {
 public:
  void Read(std::string_view text, size_t begin, size_t end) {
    chars_.clear();
    chars_.reserve(end - begin);
    breaks_.clear();
    breaks_.push_back({0, begin});
    const std::string_view run = text.substr(0, end);
    size_t at = begin;
    while (at < end) {
      const char c = run[at];
      if (c != '%' && c != '\\' && c != '&' && static_cast<unsigned char>(c) < 0x80) {
        Add(strings::AsciiToLower(c), at);
        ++at;
      } else {
        at = ReadCodePoint(run, at);
      }
    }
    Place(chars_.size(), end);
  }

  std::string_view chars() const { return chars_; }

  // Where in the text the unit of character `i` starts; chars().size() gives the run's end.
  size_t From(size_t i) const {
    auto after = std::upper_bound(breaks_.begin(), breaks_.end(), i,
                                  [](size_t index, const Break& b) { return index < b.index; });
    const Break& last = *(after - 1);
    return last.at + (i - last.index);
  }

 private:
  struct Break {
    size_t index;
    size_t at;
  };

  // Notes that character `i` stands at `at` when that is not one byte after the one before.
  void Place(size_t i, size_t at) {
    const Break& last = breaks_.back();
    if (last.at + (i - last.index) != at) breaks_.push_back({i, at});
  }

  void Add(char c, size_t at) {
    Place(chars_.size(), at);
    chars_.push_back(c);
  }

  // Reads the code point at `at` and appends what it maps to; returns where the next starts.
  size_t ReadCodePoint(std::string_view text, size_t at) {
    const Unit first = ReadUnit(text, at);
    if (!first.byte || first.value < 0x80) {
      Map(first.value, at, first.end);
      return first.end;
    }
    // A UTF-8 sequence, each byte raw or percent-encoded.
    unsigned char bytes[4] = {static_cast<unsigned char>(first.value)};
    size_t ends[4] = {first.end};
    size_t count = 1;
    while (count < 4 && ends[count - 1] < text.size()) {
      const Unit next = ReadUnit(text, ends[count - 1]);
      if (!next.byte || next.value < 0x80 || next.value > 0xBF) break;
      bytes[count] = static_cast<unsigned char>(next.value);
      ends[count] = next.end;
      ++count;
    }
    char32_t code_point = 0;
    const size_t length = strings::DecodeUtf8(bytes, count, &code_point);
    if (length == 0) {
      for (size_t i = at; i < first.end; ++i) Add(kOther, i);
      return first.end;
    }
    Map(code_point, at, ends[length - 1]);
    return ends[length - 1];
  }

  void Map(char32_t code_point, size_t at, size_t end) {
    if (code_point < 0x80) {
      Add(strings::AsciiToLower(static_cast<char>(code_point)), at);
      return;
    }
    const MappedCodePoint& mapped = MapCodePoint(code_point);
    if (mapped.Ascii() == std::string_view(&kOther, 1)) {
      // One for each byte: text in another script then keeps the one-byte steps.
      for (size_t i = at; i < end; ++i) Add(kOther, i);
      return;
    }
    for (char c : mapped.Ascii()) Add(c, at);
  }

  std::string chars_;
  std::vector<Break> breaks_;  // ascending in both; the first is the run's start
};

// A span of the text to mask.
struct Span {
  size_t begin;
  size_t end;
};

// Finds the links on the service's domains in one read run, in order.
void FindInRun(const ReadRun& read, std::vector<Span>& found) {
  const std::string_view f = read.chars();
  const size_t n = f.size();
  size_t done = 0;  // what an earlier link of this run took
  // The authority segment last measured for the "@" test: where it ends, its last "@".
  size_t segment_end = 0;
  size_t last_at = std::string_view::npos;
  size_t k = 0;
  while (k < n) {
    if (!IsHostChar(f[k])) {
      ++k;
      continue;
    }
    const size_t host_begin = k;
    while (k < n && IsHostChar(f[k])) ++k;
    const size_t host_end = k;
    std::string_view host = f.substr(host_begin, host_end - host_begin);
    // The root's dot, or more of them: a resolver reads "name.." as "name".
    while (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
    if (!ids::IsServiceHost(host)) continue;

    // A name with an "@" after it in the same authority is the user's, not the host.
    if (host_end >= segment_end) {
      segment_end = host_end;
      last_at = std::string_view::npos;
      while (segment_end < n && !IsAuthorityEnd(f[segment_end])) {
        if (f[segment_end] == '@') last_at = segment_end;
        ++segment_end;
      }
    }
    if (last_at != std::string_view::npos && last_at >= host_end) continue;

    size_t after = host_end;
    if (after < n && f[after] == ':') {
      size_t digits = after + 1;
      while (digits < n && f[digits] >= '0' && f[digits] <= '9') ++digits;
      if (digits > after + 1) after = digits;
    }
    const bool path = after < n && (f[after] == '/' || f[after] == '?' || f[after] == '#');

    size_t begin = host_begin;
    if (begin > done && f[begin - 1] == '@') {
      size_t user = begin - 1;
      while (user > done && !IsAuthorityEnd(f[user - 1])) --user;
      if (user >= done + 2 && f[user - 1] == '/' && f[user - 2] == '/') begin = user;
    }
    // The slashes before the host: two or more make it a link's authority, and so does one
    // right after a scheme ("https:/host", which a browser reads as "https://host"); one after
    // anything else makes the name a segment of another link's path, which is no host.
    size_t slashes = 0;
    while (begin - slashes > done && f[begin - slashes - 1] == '/') ++slashes;
    const size_t before_slashes = begin - slashes;
    const bool after_scheme = before_slashes > done && f[before_slashes - 1] == ':';
    if (slashes == 1 && !after_scheme) continue;
    const bool authority = slashes >= 2 || (slashes == 1 && after_scheme);
    if (authority) {
      begin = before_slashes;
      if (after_scheme) {
        size_t scheme = begin - 1;
        while (scheme > done && IsSchemeChar(f[scheme - 1])) --scheme;
        if (scheme < begin - 1) begin = scheme;
      }
    }
    if (!authority && !path) continue;

    size_t end = after;
    while (end < n && !IsLinkEnd(f[end])) ++end;
    found.push_back({read.From(begin), read.From(end)});
    done = k = end;
  }
}

}  // namespace

std::optional<std::string> MaskServiceLinks(std::string_view text) {
  std::vector<Span> found;
  ReadRun read;
  size_t at = 0;
  // No link runs across a blank, quote or angle bracket as written: links are looked for in the
  // runs between them.
  while (at < text.size()) {
    if (IsLinkEnd(text[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < text.size() && !IsLinkEnd(text[end])) ++end;
    // The backslashes that escape a quote belong to it: a link ends before them.
    size_t stop = end;
    if (end < text.size() && (text[end] == '"' || text[end] == '\'')) {
      while (stop > at && text[stop - 1] == '\\') --stop;
    }
    if (stop > at) {
      read.Read(text, at, stop);
      FindInRun(read, found);
    }
    at = end;
  }
  if (found.empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const Span& span : found) {
    out.append(text.substr(copied, span.begin - copied));
    out.append(kMaskedServiceLink);
    copied = span.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace vantora::logmask
