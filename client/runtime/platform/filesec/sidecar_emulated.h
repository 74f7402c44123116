// The emulated part of file security: what POSIX cannot hold (deny entries, the protected bit,
// exact rights and inheritance flags, SIDs without a Linux identity) is kept per file in
// <machine root>/acl/<dev-ino-btime>, together with the POSIX state it was written for. A record
// counts only while the file's POSIX state is still exactly that state, and only when it is
// owned by root or by the file's owner; a record the file's owner wrote is believed only about a
// file it owns (file_security.h checks the owner it names).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/filesec/safe_open_linux.h"

namespace vantora::platform {

struct SidecarRecord {
  std::string sddl;   // the full descriptor, owner and group included
  std::string posix;  // PosixSecurity::ToText() of the file right after it was written
  uid_t writer = 0;   // ReadSidecar: the account that owns the record (root or the file's owner)
};

// <machine root>/acl: made with the machine root (EnsureMachineRoot), sticky and open to every
// account of a shared machine (each one records the files it owns; the sticky bit keeps
// accounts from replacing each other's records); records are readable by all, since they only
// describe permissions.
std::filesystem::path SidecarFolder();

// Makes the machine root with its shared folders when missing.
Status EnsureSidecarFolder();

// The record for `id`, or nothing when there is none or it cannot be trusted (wrong owner,
// not a regular file, unreadable, damaged).
std::optional<SidecarRecord> ReadSidecar(const FileIdentity& id, uid_t file_uid);

// Writes (replaces) the record; when root writes it for another account's file, that account
// becomes the record's owner so it can replace the record later.
Status WriteSidecar(const FileIdentity& id, uid_t file_uid, const SidecarRecord& record);

// Removes the record; a missing record is fine.
Status RemoveSidecar(const FileIdentity& id);

}  // namespace vantora::platform
