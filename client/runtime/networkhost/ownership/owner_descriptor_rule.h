// Which security descriptors the network owner lease accepts on the folders it holds and on its
// lock file: owned by LocalSystem or Administrators, and no other identity granted a right that
// could change that folder or file.
#pragma once

#include <cstdint>

#include "client/runtime/platform/filesec/security_descriptor.h"

namespace vantora::networkhost::ownership {

enum class NetworkOwnerTrustKind : uint8_t {
  // Every folder above the parent, up to and including the volume root: not checked.
  kAncestor = 0,
  // The parent of the data folder (ProgramData).
  kParent = 1,
  // The data folder that holds the lock file.
  kRoot = 2,
  // The lock file itself; its DACL must also be protected from inheritance.
  kFile = 3,
};

// The rights that only LocalSystem or Administrators may be granted, per kind. The parent's mask
// leaves out adding files and subfolders: any account may make its own folder in ProgramData,
// but none may remove or rename what is there.
inline constexpr uint32_t kNetworkOwnerParentMask = 0x500D0040;
inline constexpr uint32_t kNetworkOwnerRootMask = 0x500D0156;
inline constexpr uint32_t kNetworkOwnerFileMask = 0xFFFFFFFF;

// A descriptor holds at most this many entries.
inline constexpr size_t kNetworkOwnerMaxAces = 256;

// True when `sd` passes the rule for `kind`; kAncestor (and any unknown kind) is never trusted
// here, since that kind is not checked at all. Deny entries and inherit-only entries are not
// examined.
bool trustedNetworkOwnerDescriptor(const platform::SecurityDescriptor& sd,
                                   NetworkOwnerTrustKind kind);

}  // namespace vantora::networkhost::ownership
