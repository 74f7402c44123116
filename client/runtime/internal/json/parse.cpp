#include "client/runtime/internal/json/parse.h"

#include "client/runtime/internal/json/number.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/runtime/internal/json/number.h"
#include "client/runtime/internal/json/scanner.h"

namespace vantora::json {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// from_chars refuses a literal whose value rounds to infinity or to zero; tell the two apart by
// the decimal order of magnitude of its first significant digit.
double OutOfRangeValue(std::string_view literal) {
  const bool negative = !literal.empty() && literal[0] == '-';
  size_t i = negative ? 1 : 0;
  int64_t digits = 0;
  int64_t integer_digits = 0;
  int64_t first_significant = -1;
  for (bool fraction = false; i < literal.size(); ++i) {
    const char c = literal[i];
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (!IsDigit(c)) break;
    if (c != '0' && first_significant < 0) first_significant = digits;
    ++digits;
    if (!fraction) ++integer_digits;
  }
  int64_t exponent = 0;
  if (i < literal.size()) {  // at 'e' or 'E'
    ++i;
    bool exponent_negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) {
      exponent_negative = literal[i] == '-';
      ++i;
    }
    for (; i < literal.size(); ++i) {
      exponent = std::min<int64_t>(exponent * 10 + (literal[i] - '0'), int64_t{1} << 40);
    }
    if (exponent_negative) exponent = -exponent;
  }
  const double sign = negative ? -1.0 : 1.0;
  if (first_significant < 0) return sign * 0.0;
  const int64_t order = integer_digits - 1 - first_significant + exponent;
  return order >= 0 ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
}

nlohmann::json NumberValue(std::string_view literal) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    if (literal[0] == '-') {
      int64_t v;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) return v;
    } else {
      uint64_t v;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) return v;
    }
  }
  if (auto d = ParseDouble(literal)) return *d;
  return OutOfRangeValue(literal);
}

// Builds the tree from the scanner's tokens. The strict test guarantees unique keys per object,
// so a member is never overwritten.
class TreeBuilder final : public internal::ScanSink {
 public:
  nlohmann::json Take() { return std::move(root_); }

  void BeginObject() override { open_.push_back(Place(nlohmann::json::object())); }
  void BeginArray() override { open_.push_back(Place(nlohmann::json::array())); }
  void End() override { open_.pop_back(); }
  void Key(std::string_view key) override { key_.assign(key); }
  void String(std::string_view text) override { Place(nlohmann::json(std::string(text))); }
  void Number(std::string_view literal) override { Place(NumberValue(literal)); }
  void Bool(bool value) override { Place(nlohmann::json(value)); }
  void Null() override { Place(nlohmann::json(nullptr)); }

 private:
  // Pointers to open containers stay valid: only the innermost one grows, and its ancestors'
  // storage is not touched until it closes.
  nlohmann::json* Place(nlohmann::json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    nlohmann::json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    nlohmann::json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  nlohmann::json root_;
  std::vector<nlohmann::json*> open_;
  std::string key_;
};

}  // namespace

Result<nlohmann::json> ParseStrict(std::string_view doc, const StrictLimits& limits) {
  TreeBuilder builder;
  if (Status s = internal::Scan(doc, limits, nullptr, &builder); !s) return s.error();
  return builder.Take();
}

}  // namespace vantora::json
