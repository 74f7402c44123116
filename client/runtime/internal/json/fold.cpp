#include "client/runtime/internal/json/fold.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "client/runtime/internal/strings/utf8.h"

namespace vantora::json {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Sorted pairs (code point, smallest member of its orbit), only for code points that change.
// About 1400 entries: small enough for a binary search, built once from ICU's simple folding.
class FoldTable {
 public:
  FoldTable() {
    // Two code points share an orbit exactly when simple case folding maps them to the same
    // target, so group every code point that folds elsewhere under its target.
    std::vector<std::pair<char32_t, char32_t>> by_target;  // (fold target, code point)
    for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
      const auto folded =
          static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
      if (folded != c) by_target.emplace_back(folded, c);
    }
    // A target belongs to its own orbit when it folds to itself (it always does in practice;
    // checking keeps the table right if a future Unicode version breaks that).
    const size_t folding = by_target.size();
    for (size_t i = 0; i < folding; ++i) {
      const char32_t target = by_target[i].first;
      if (u_foldCase(static_cast<UChar32>(target), U_FOLD_CASE_DEFAULT) ==
          static_cast<UChar32>(target)) {
        by_target.emplace_back(target, target);
      }
    }
    std::sort(by_target.begin(), by_target.end());
    by_target.erase(std::unique(by_target.begin(), by_target.end()), by_target.end());
    for (size_t begin = 0; begin < by_target.size();) {
      size_t end = begin;
      while (end < by_target.size() && by_target[end].first == by_target[begin].first) ++end;
      // Sorted by (target, code point), so the first member of the group is the smallest.
      const char32_t smallest = by_target[begin].second;
      for (size_t i = begin; i < end; ++i) {
        if (by_target[i].second != smallest) entries_.emplace_back(by_target[i].second, smallest);
      }
      begin = end;
    }
    std::sort(entries_.begin(), entries_.end());
  }

  char32_t Lookup(char32_t c) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::make_pair(c, char32_t{0}));
    return it != entries_.end() && it->first == c ? it->second : c;
  }

 private:
  std::vector<std::pair<char32_t, char32_t>> entries_;
};

const FoldTable& Table() {
  static const FoldTable table;  // built on first use; C++ makes this initialisation thread-safe
  return table;
}

}  // namespace

char32_t FoldRune(char32_t c) {
  // ASCII orbits are {upper, lower} plus non-ASCII members (K with U+212A, S with U+017F), so
  // the smallest member of an ASCII letter's orbit is always its capital.
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
  return Table().Lookup(c);
}

void AppendFoldedKey(std::string_view utf8, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      out.push_back(static_cast<char>(FoldRune(s[i])));
      ++i;
      continue;
    }
    char32_t c;
    const size_t len = strings::DecodeUtf8(s + i, n - i, &c);
    if (len == 0) {
      out.push_back(static_cast<char>(s[i]));
      ++i;
      continue;
    }
    strings::AppendUtf8(out, FoldRune(c));
    i += len;
  }
}

std::string FoldKey(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  AppendFoldedKey(utf8, out);
  return out;
}

}  // namespace vantora::json
