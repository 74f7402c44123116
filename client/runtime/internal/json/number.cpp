#include "client/runtime/internal/json/number.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <system_error>

namespace vantora::json {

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

}  // namespace vantora::json
