/*
 * Brings interface GUID texts to one spelling, checks that spelling, and compares or looks up
 * interfaces by it. Validation does not normalize, so callers with raw text must call
 * normalizeInterfaceID first, as findInterfaceID does.
 */
#include "client/runtime/networkhost/inventory/interface_id.h"

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/networkhost/inventory/errors.h"

namespace vantora::networkhost::inventory {

std::string normalizeInterfaceID(std::string_view text) {
  // Spaces go first, since outer spaces would hide the braces from the second trim.
  return strings::LowerUnicode(strings::Trim(strings::TrimUnicodeSpace(text), "{}"));
}

bool validInterfaceID(std::string_view text) {
  constexpr size_t kLength = 36;
  if (text.size() != kLength) return false;
  bool all_zero = true;
  for (size_t i = 0; i < kLength; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (c != '0') all_zero = false;
  }
  return !all_zero;
}

bool validInterfaceIndex(int64_t index) { return index >= 1 && index <= 4294967295LL; }

bool interfaceIdentityMatches(std::string_view desired, std::string_view existing) {
  const std::string wanted = normalizeInterfaceID(desired);
  // An empty wanted ID sets no condition and matches any interface, even one without an ID.
  if (wanted.empty()) return true;
  return wanted == normalizeInterfaceID(existing);
}

Result<std::string> findInterfaceID(const std::vector<InterfaceSnapshot>& rows, int64_t index) {
  if (!validInterfaceIndex(index)) return ErrInterfaceIdentityUnavailable;
  for (const InterfaceSnapshot& row : rows) {
    if (row.Index != index) continue;
    std::string id = normalizeInterfaceID(row.ID);
    // A row with an unusable ID doesn't end the search; a later row with the same index may supply
    // a valid one.
    if (validInterfaceID(id)) return id;
  }
  return ErrInterfaceIdentityUnavailable;
}

}  // namespace vantora::networkhost::inventory
