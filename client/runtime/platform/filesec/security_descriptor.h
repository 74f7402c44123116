// The file security model: owner, group and a discretionary access list of allow and deny
// entries with access masks and inheritance flags, as Windows describes a file or folder.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "client/runtime/platform/identity/sid.h"

namespace vantora::platform {

// Inheritance flags of an entry.
inline constexpr uint8_t kAceObjectInherit = 0x01;     // OI
inline constexpr uint8_t kAceContainerInherit = 0x02;  // CI
inline constexpr uint8_t kAceNoPropagate = 0x04;       // NP
inline constexpr uint8_t kAceInheritOnly = 0x08;       // IO
inline constexpr uint8_t kAceInherited = 0x10;         // ID

// Access rights.
inline constexpr uint32_t kFileReadData = 0x1;
inline constexpr uint32_t kFileExecute = 0x20;
inline constexpr uint32_t kFileAllAccess = 0x1F01FF;       // FA
inline constexpr uint32_t kFileGenericRead = 0x120089;     // FR
inline constexpr uint32_t kFileGenericWrite = 0x120116;    // FW
inline constexpr uint32_t kFileGenericExecute = 0x1200A0;  // FX
inline constexpr uint32_t kGenericAll = 0x10000000;        // GA
inline constexpr uint32_t kGenericExecute = 0x20000000;    // GX
inline constexpr uint32_t kGenericWrite = 0x40000000;      // GW
inline constexpr uint32_t kGenericRead = 0x80000000;       // GR
// Every right that lets a holder change a file or folder, its name space or its security:
// write/append data, extended attributes, delete child, attributes, delete, WRITE_DAC,
// WRITE_OWNER, GENERIC_ALL, GENERIC_WRITE.
inline constexpr uint32_t kWriteRightsMask = 0x500d0156;

enum class AceType : uint8_t { kAllow, kDeny };

struct Ace {
  AceType type = AceType::kAllow;
  uint8_t flags = 0;
  uint32_t mask = 0;
  Sid sid;

  bool InheritOnly() const { return (flags & kAceInheritOnly) != 0; }
  bool Inheritable() const { return (flags & (kAceObjectInherit | kAceContainerInherit)) != 0; }
  friend bool operator==(const Ace&, const Ace&) = default;
};

struct Dacl {
  // A null DACL grants everyone everything ("D:NO_ACCESS_CONTROL").
  bool is_null = false;
  // Protected from inheritance ("P"); the auto-inherit flags ("AR", "AI") are kept as given.
  bool is_protected = false;
  bool auto_inherit_req = false;
  bool auto_inherited = false;
  std::vector<Ace> aces;

  friend bool operator==(const Dacl&, const Dacl&) = default;
};

struct SecurityDescriptor {
  std::optional<Sid> owner;
  std::optional<Sid> group;
  std::optional<Dacl> dacl;

  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

}  // namespace vantora::platform
