/*
 * Passes or refuses a security descriptor by picking a rights mask for the kind, checking the
 * owner and the DACL's shape, then walking the entries until one fails.
 */
#include "client/runtime/networkhost/ownership/owner_descriptor_rule.h"

#include "client/runtime/platform/identity/sid.h"

namespace vantora::networkhost::ownership {
namespace {

bool IsSystemOrAdministrators(const platform::Sid& sid) {
  return sid == platform::LocalSystemSid() || sid == platform::AdministratorsSid();
}

}  // namespace

bool trustedNetworkOwnerDescriptor(const platform::SecurityDescriptor& sd,
                                   NetworkOwnerTrustKind kind) {
  uint32_t mask;
  switch (kind) {
    case NetworkOwnerTrustKind::kParent:
      mask = kNetworkOwnerParentMask;
      break;
    case NetworkOwnerTrustKind::kRoot:
      mask = kNetworkOwnerRootMask;
      break;
    case NetworkOwnerTrustKind::kFile:
      mask = kNetworkOwnerFileMask;
      break;
    default:
      return false;
  }
  if (!sd.owner || !IsSystemOrAdministrators(*sd.owner)) return false;
  // A null DACL grants everyone full access, so it is refused; an empty one grants nothing and
  // gets through.
  if (!sd.dacl || sd.dacl->is_null || sd.dacl->aces.size() > kNetworkOwnerMaxAces) return false;
  if (kind == NetworkOwnerTrustKind::kFile && !sd.dacl->is_protected) return false;
  for (const platform::Ace& ace : sd.dacl->aces) {
    if (ace.type != platform::AceType::kAllow || ace.InheritOnly()) continue;
    // 0x2 granted to Users meets the root mask 0x500D0156 and fails, but misses the parent mask
    // 0x500D0040 and passes.
    if ((ace.mask & mask) != 0 && !IsSystemOrAdministrators(ace.sid)) return false;
  }
  return true;
}

}  // namespace vantora::networkhost::ownership
