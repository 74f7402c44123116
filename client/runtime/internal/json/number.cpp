#include "client/runtime/internal/json/number.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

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

}  // namespace

std::optional<double> ParseDouble(std::string_view literal) {
#if defined(_LIBCPP_VERSION)
  // libc++ (used by the fuzz build) has no floating-point from_chars yet; strtod_l with the
  // "C" locale gives the same result whatever locale the process runs in.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string text(literal);
  errno = 0;
  char* end = nullptr;
  double d = strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return d;
#else
  double d;
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (r.ec != std::errc() || r.ptr != literal.data() + literal.size()) return std::nullopt;
  return d;
#endif
}

double ParseDoubleSaturating(std::string_view literal) {
  if (std::optional<double> d = ParseDouble(literal)) return *d;
  return OutOfRangeValue(literal);
}

}  // namespace vantora::json
