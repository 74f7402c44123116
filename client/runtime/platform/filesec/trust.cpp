/*
 * Walks a descriptor from owner to access list and returns the first reason against trusting it,
 * so problems further along go unreported.
 */
#include "client/runtime/platform/filesec/trust.h"

#include <cstdio>

namespace vantora::platform {
namespace {

bool IsSystemOrAdmins(const Sid& sid) {
  return sid == LocalSystemSid() || sid == AdministratorsSid();
}

}  // namespace

std::optional<std::string> UntrustedReason(const SecurityDescriptor& sd) {
  if (!sd.owner) return "no owner";
  if (!IsSystemOrAdmins(*sd.owner)) return "owner " + sd.owner->ToString();
  if (!sd.dacl) return "no access list";
  if (sd.dacl->is_null) return "null access list";
  // An empty list passes, since it grants nobody anything; a missing or null one was refused
  // above.
  for (const Ace& ace : sd.dacl->aces) {
    if (ace.type != AceType::kAllow || IsSystemOrAdmins(ace.sid)) continue;
    if (ace.mask & kWriteRightsMask) {
      char mask[16];
      std::snprintf(mask, sizeof mask, "0x%x", ace.mask);
      return ace.sid.ToString() + " may change it (rights " + mask + ")";
    }
  }
  return std::nullopt;
}

}  // namespace vantora::platform
