/*
 * Makes random recovery identifiers and checks the form of any identifier, made here or elsewhere.
 */
#include "client/runtime/internal/journal/recovery_id.h"

#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/journal/errors.h"

namespace vantora::journal {

Result<std::string> NewRecoveryID() {
  auto hex = ids::RandomHex(16);
  if (!hex) return hex.error();
  return "tx-" + *hex;
}

bool validRecoveryID(std::string_view id) {
  if (id.empty() || id.size() > maxRecoveryIDLength) return false;
  for (char c : id) {
    // Plain ASCII ranges do not depend on the locale, and each byte of a multi-byte UTF-8
    // character falls outside them.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vantora::journal
