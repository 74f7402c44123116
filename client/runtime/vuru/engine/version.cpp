#include "client/runtime/vuru/engine/version.h"

#include <charconv>
#include <optional>

#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/vuru/engine/xray_pin.h"

namespace vantora::vuru {
namespace {

// Reads a decimal number at the front of `text` and drops it; nothing when there is none or it
// does not fit.
std::optional<int> TakeNumber(std::string_view& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

bool TakeDot(std::string_view& text) {
  if (text.empty() || text.front() != '.') return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

bool vuruXrayVersionSupported(std::string_view text) {
  text = strings::TrimUnicodeSpace(text);
  constexpr std::string_view kName = "Xray";
  if (!text.starts_with(kName)) return false;
  text.remove_prefix(kName.size());
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A sign would be read by from_chars as part of the number; the version has none.
  if (!text.empty() && text.front() == '-') return false;
  std::optional<int> major = TakeNumber(text);
  if (!major || !TakeDot(text)) return false;
  std::optional<int> minor = TakeNumber(text);
  if (!minor || !TakeDot(text)) return false;
  std::optional<int> patch = TakeNumber(text);
  if (!patch) return false;
  return *major == kVuruXrayMajor && *minor == kVuruXrayMinor && *patch == kVuruXrayPatch;
}

}  // namespace vantora::vuru
