/*
 * Translates between security descriptors made of SIDs and access masks and what Linux stores: a
 * uid, a gid, an access ACL and, for folders, a default ACL. On the way in, ProjectToPosix settles
 * owner and group first, because they decide which ACL entry an ACE falls on, and
 * WritePosixSecurity then applies the result to an open file. On the way back, ReadPosixSecurity
 * fetches the state and DescribePosix phrases it as a descriptor. The projection loses detail,
 * such as the exact rights in a mask, so a descriptor that went both ways may differ from the one
 * given.
 */
#include "client/runtime/platform/filesec/posix_security_linux.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/platform/identity/account_map_linux.h"

namespace vantora::platform {
namespace {

// Also serves to cut one rwx triplet out of a file mode. AclFromMode and the chmod fallback in
// WritePosixSecurity shift these bits straight from and into a mode, so the three constants must
// keep the values of the mode's own r, w and x bits.
constexpr uint8_t kPermAll = kPermRead | kPermWrite | kPermExecute;

std::string PermText(uint8_t perms) {
  std::string out = "---";
  if (perms & kPermRead) out[0] = 'r';
  if (perms & kPermWrite) out[1] = 'w';
  if (perms & kPermExecute) out[2] = 'x';
  return out;
}

// Frees a libacl object on scope exit.
class AclPtr {
 public:
  // Takes ownership, and accepts null so that the result of a failed libacl call can be wrapped
  // before it is checked. The constructor calls nothing, so errno is still that of the failed call
  // afterwards.
  explicit AclPtr(acl_t acl) : acl_(acl) {}
  ~AclPtr() {
    if (acl_ != nullptr) acl_free(acl_);
  }
  // A copy would free the same ACL twice.
  AclPtr(const AclPtr&) = delete;
  AclPtr& operator=(const AclPtr&) = delete;
  acl_t get() const { return acl_; }

 private:
  acl_t acl_;
};

// The two names share one value on Linux, but other systems may tell them apart.
bool NoAclSupport(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// For mode 0750 the shifts give user_obj 7, group_obj 5 and other 0. The set-user-ID, set-group-ID
// and sticky bits are dropped, and mask stays unset because a mode alone has no named entries.
PosixAcl AclFromMode(mode_t mode) {
  PosixAcl acl;
  acl.user_obj = (mode >> 6) & kPermAll;
  acl.group_obj = (mode >> 3) & kPermAll;
  acl.other = mode & kPermAll;
  return acl;
}

// Stores the entries as they stand. The mask is kept beside them and not applied, so that the ACL
// can be written back or printed unchanged; DescribeAcl is where it takes effect.
Result<PosixAcl> ParseAcl(acl_t acl, const std::string& what) {
  PosixAcl out;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    // The call returns 1 for an entry, 0 after the last one and -1 on error.
    int got = acl_get_entry(acl, which, &entry);
    if (got < 0) return fs::ErrnoError(errno, "read ACL", what);
    if (got == 0) break;
    acl_tag_t tag;
    acl_permset_t permset;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permset) != 0) {
      return fs::ErrnoError(errno, "read ACL", what);
    }
    uint8_t perms = 0;
    // Compared with 1 because an error is -1, which a plain truth test would take for a granted
    // right.
    if (acl_get_perm(permset, ACL_READ) == 1) perms |= kPermRead;
    if (acl_get_perm(permset, ACL_WRITE) == 1) perms |= kPermWrite;
    if (acl_get_perm(permset, ACL_EXECUTE) == 1) perms |= kPermExecute;
    switch (tag) {
      case ACL_USER_OBJ:
        out.user_obj = perms;
        break;
      case ACL_GROUP_OBJ:
        out.group_obj = perms;
        break;
      case ACL_OTHER:
        out.other = perms;
        break;
      case ACL_MASK:
        out.mask = perms;
        break;
      case ACL_USER:
      case ACL_GROUP: {
        // libacl allocates a copy of the id, so it is freed once the number has been used as the
        // key.
        void* qualifier = acl_get_qualifier(entry);
        if (qualifier == nullptr) return fs::ErrnoError(errno, "read ACL", what);
        if (tag == ACL_USER) {
          out.users[*static_cast<uid_t*>(qualifier)] = perms;
        } else {
          out.groups[*static_cast<gid_t*>(qualifier)] = perms;
        }
        acl_free(qualifier);
        break;
      }
      default:
        // An entry of a kind the model cannot hold is an error: skipping it would present an
        // incomplete ACL as the whole one.
        return Error::Win(win::kErrorInvalidParameter, "read ACL " + what + ": unknown entry");
    }
  }
  return out;
}

// Takes a pointer to the ACL because acl_create_entry may move its storage and change the handle.
// The qualifier is the uid or gid of a named entry and is null for the other tags, which have
// none.
Status AddEntry(acl_t* acl, acl_tag_t tag, const void* qualifier, uint8_t perms,
                const std::string& what) {
  acl_entry_t entry;
  acl_permset_t permset;
  if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0 ||
      (qualifier != nullptr && acl_set_qualifier(entry, qualifier) != 0) ||
      acl_get_permset(entry, &permset) != 0 || acl_clear_perms(permset) != 0) {
    return fs::ErrnoError(errno, "build ACL", what);
  }
  if (((perms & kPermRead) && acl_add_perm(permset, ACL_READ) != 0) ||
      ((perms & kPermWrite) && acl_add_perm(permset, ACL_WRITE) != 0) ||
      ((perms & kPermExecute) && acl_add_perm(permset, ACL_EXECUTE) != 0)) {
    return fs::ErrnoError(errno, "build ACL", what);
  }
  return OkStatus();
}

// On success the caller owns the ACL and must free it.
Result<acl_t> BuildAcl(const PosixAcl& in, const std::string& what) {
  // The 4 stands for owner, group, mask and other.
  acl_t acl = acl_init(static_cast<int>(4 + in.users.size() + in.groups.size()));
  if (acl == nullptr) return fs::ErrnoError(errno, "build ACL", what);
  // Captures acl by reference, so it frees the current handle even after AddEntry has replaced it.
  auto fail = [&](const Error& err) -> Result<acl_t> {
    acl_free(acl);
    return err;
  };
  if (Status s = AddEntry(&acl, ACL_USER_OBJ, nullptr, in.user_obj, what); !s) {
    return fail(s.error());
  }
  for (const auto& [uid, perms] : in.users) {
    if (Status s = AddEntry(&acl, ACL_USER, &uid, perms, what); !s) return fail(s.error());
  }
  if (Status s = AddEntry(&acl, ACL_GROUP_OBJ, nullptr, in.group_obj, what); !s) {
    return fail(s.error());
  }
  for (const auto& [gid, perms] : in.groups) {
    if (Status s = AddEntry(&acl, ACL_GROUP, &gid, perms, what); !s) return fail(s.error());
  }
  if (in.mask) {
    if (Status s = AddEntry(&acl, ACL_MASK, nullptr, *in.mask, what); !s) return fail(s.error());
  }
  if (Status s = AddEntry(&acl, ACL_OTHER, nullptr, in.other, what); !s) return fail(s.error());
  // Rejects, among others, an ACL that has named entries but no mask. CombineAcl sets a mask in
  // that case, but a PosixAcl filled in elsewhere might lack it.
  if (acl_valid(acl) != 0) {
    return fail(Error::Win(win::kErrorInvalidParameter, "build ACL " + what + ": invalid ACL"));
  }
  return acl;
}

// ---- projection of the model onto POSIX ----

enum class Kind { kUser, kGroup, kEveryone, kCreatorOwner, kCreatorGroup, kNone };

// The id counts only for kUser and kGroup and is 0 for the rest.
struct Subject {
  Kind kind = Kind::kNone;
  uint32_t id = 0;
};

// Decides which sort of POSIX entry a SID can reach, trying user, then group, then the well-known
// SIDs. Authenticated Users and Users share the "other" entry with Everyone, so reading back from
// POSIX gives Everyone for all three. A SID that matches nothing becomes kNone and adds no bits.
Subject Classify(const Sid& sid) {
  if (Result<uid_t> uid = UidForSid(sid)) return {Kind::kUser, *uid};
  if (Result<gid_t> gid = GidForSid(sid)) return {Kind::kGroup, *gid};
  if (sid == EveryoneSid() || sid == AuthenticatedUsersSid() || sid == UsersSid()) {
    return {Kind::kEveryone, 0};
  }
  if (sid == CreatorOwnerSid()) return {Kind::kCreatorOwner, 0};
  if (sid == CreatorGroupSid()) return {Kind::kCreatorGroup, 0};
  return {};
}

// Allowed and denied bits collected per POSIX entry before they are combined.
struct Slots {
  uint8_t user_obj = 0, group_obj = 0, other = 0;
  std::map<uid_t, uint8_t> users;
  std::map<gid_t, uint8_t> groups;

  // The entry `subject` lands in, or nullptr when it has none here.
  uint8_t* Find(const Subject& subject, uid_t owner, gid_t group, bool is_default) {
    switch (subject.kind) {
      case Kind::kUser:
        return subject.id == owner ? &user_obj : &users[subject.id];
      case Kind::kGroup:
        return subject.id == group ? &group_obj : &groups[subject.id];
      case Kind::kEveryone:
        return &other;
      case Kind::kCreatorOwner:
        return is_default ? &user_obj : nullptr;
      case Kind::kCreatorGroup:
        return is_default ? &group_obj : nullptr;
      case Kind::kNone:
        return nullptr;
    }
    return nullptr;
  }
};

// Denied bits win wherever the deny ACE stands in the list: group rwx with a later denied write
// becomes r-x. The deny slots are not const because looking up a user or group without a deny
// entry inserts an empty one.
PosixAcl CombineAcl(const Slots& allow, Slots& deny, uint8_t deny_all) {
  PosixAcl acl;
  acl.user_obj = allow.user_obj & ~(deny.user_obj | deny_all);
  acl.group_obj = allow.group_obj & ~(deny.group_obj | deny_all);
  acl.other = allow.other & ~(deny.other | deny_all);
  for (const auto& [uid, perms] : allow.users) {
    acl.users[uid] = perms & ~(deny.users[uid] | deny_all);
  }
  for (const auto& [gid, perms] : allow.groups) {
    acl.groups[gid] = perms & ~(deny.groups[gid] | deny_all);
  }
  // Named entries require a mask. Taking the union of the group entry and all named ones keeps it
  // from cutting any of them: group --- and user 1000 r-- give mask r--. Without named entries the
  // ACL stays minimal, so that a plain mode can hold it.
  if (!acl.users.empty() || !acl.groups.empty()) {
    uint8_t mask = acl.group_obj;
    for (const auto& [uid, perms] : acl.users) mask |= perms;
    for (const auto& [gid, perms] : acl.groups) mask |= perms;
    acl.mask = mask;
  }
  return acl;
}

// The owner and group passed in must be those the file will have, not those it has now, or their
// ACEs land in named entries.
PosixAcl ProjectAcl(const std::vector<Ace>& aces, bool is_default, uid_t owner, gid_t group) {
  Slots allow, deny;
  uint8_t deny_all = 0;
  for (const Ace& ace : aces) {
    // An inheritable ACE that is not inherit-only counts in both projections, an inherit-only one
    // just in the default ACL.
    const bool applies = is_default ? ace.Inheritable() : !ace.InheritOnly();
    if (!applies) continue;
    const Subject subject = Classify(ace.sid);
    const uint8_t perms = PermsFromMask(ace.mask);
    if (ace.type == AceType::kAllow) {
      if (uint8_t* slot = allow.Find(subject, owner, group, is_default)) *slot |= perms;
    } else if (subject.kind == Kind::kEveryone) {
      // Denying Everyone cuts the bits from each entry, the owner's included, and not only from
      // "other".
      deny_all |= perms;
    } else if (uint8_t* slot = deny.Find(subject, owner, group, is_default)) {
      *slot |= perms;
    }
  }
  // A user denied something but granted nothing of its own would otherwise fall back to the
  // "other" entry and keep what it was denied: give it its own entry, cut from "other".
  for (const auto& [uid, perms] : deny.users) {
    // This runs after all ACEs are in, so allow.other is complete. With Everyone allowed r and
    // user 1000 denied r, the user starts from r and CombineAcl leaves u:1000:---.
    if (uid != owner && !allow.users.contains(uid)) allow.users[uid] = allow.other;
  }
  return CombineAcl(allow, deny, deny_all);
}

// The group a SID names when it is used as the owning group.
Result<gid_t> OwningGid(const Sid& sid, gid_t current) {
  if (sid == LocalSystemSid()) return gid_t{0};
  if (Result<gid_t> gid = GidForSid(sid)) return gid;
  if (Result<uid_t> uid = UidForSid(sid)) {
    // A user as the group (owner-only descriptors): that user's primary group when known.
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    // A uid without an account also returns 0, with found left null, so both are checked.
    if (getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      return found->pw_gid;
    }
    return current;
  }
  return Error::Win(win::kErrorNoneMapped, "group: no Linux group for SID " + sid.ToString());
}

void AddDescribed(std::vector<Ace>& aces, const Sid& sid, uint8_t perms, uint8_t flags) {
  // An entry without bits grants nothing, so it gets no ACE.
  if (perms == 0) return;
  aces.push_back(Ace{AceType::kAllow, flags, MaskFromPerms(perms), sid});
}

std::vector<Ace> DescribeAcl(const PosixAcl& acl, const Sid& owner, const Sid& group,
                             uint8_t flags) {
  // The mask limits named users, the owning group and named groups, but not the owner or "other".
  // An entry u:1000:rwx under mask r-- is thus described as read only. Without a mask nothing is
  // cut.
  const uint8_t mask = acl.mask.value_or(kPermAll);
  std::vector<Ace> aces;
  AddDescribed(aces, owner, acl.user_obj, flags);
  for (const auto& [uid, perms] : acl.users)
    AddDescribed(aces, SidForUid(uid), perms & mask, flags);
  AddDescribed(aces, group, acl.group_obj & mask, flags);
  for (const auto& [gid, perms] : acl.groups) {
    AddDescribed(aces, SidForGid(gid), perms & mask, flags);
  }
  AddDescribed(aces, EveryoneSid(), acl.other, flags);
  return aces;
}

}  // namespace

Result<uid_t> OwnerUidForSid(const Sid& sid) {
  // Administrators may own files, and root stands in for them. Such a file is described as owned
  // by LocalSystem, the SID for uid 0, when only the POSIX state is read.
  if (sid == AdministratorsSid()) return uid_t{0};
  Result<uid_t> uid = UidForSid(sid);
  if (!uid) return Error::Context("owner", uid.error());
  return uid;
}

std::string PosixAcl::ToText() const {
  std::string out = "u::" + PermText(user_obj);
  for (const auto& [uid, perms] : users) out += ",u:" + std::to_string(uid) + ":" + PermText(perms);
  out += ",g::" + PermText(group_obj);
  for (const auto& [gid, perms] : groups) {
    out += ",g:" + std::to_string(gid) + ":" + PermText(perms);
  }
  if (mask) out += ",m::" + PermText(*mask);
  out += ",o::" + PermText(other);
  return out;
}

// A sidecar record stores this text beside its SDDL, so a change of format also changes what
// records hold. The "-" tells a missing default ACL from one that grants nothing.
std::string PosixSecurity::ToText() const {
  return "uid=" + std::to_string(uid) + " gid=" + std::to_string(gid) +
         " dir=" + (is_dir ? "1" : "0") + " access=" + access.ToText() +
         " default=" + (default_acl ? default_acl->ToText() : "-");
}

// One matching right is enough to set a bit, so the result can be wider than the mask; generic
// read and file read both end as r.
uint8_t PermsFromMask(uint32_t mask) {
  uint8_t perms = 0;
  if (mask & (kFileReadData | kGenericRead | kGenericAll)) perms |= kPermRead;
  if (mask & kWriteRightsMask) perms |= kPermWrite;
  if (mask & (kFileExecute | kGenericExecute | kGenericAll)) perms |= kPermExecute;
  return perms;
}

uint32_t MaskFromPerms(uint8_t perms) {
  // Full rwx stands for all access, so that FA survives both ways. The three generic masks
  // together would give just 0x1201bf instead of 0x1f01ff.
  if ((perms & kPermAll) == kPermAll) return kFileAllAccess;
  uint32_t mask = 0;
  if (perms & kPermRead) mask |= kFileGenericRead;
  if (perms & kPermWrite) mask |= kFileGenericWrite;
  if (perms & kPermExecute) mask |= kFileGenericExecute;
  return mask;
}

Result<PosixSecurity> ReadPosixSecurity(int fd) {
  Result<PosixFileInfo> info = PosixInfo(fd);
  if (!info) return info.error();
  if (info->attributes & kFileAttributeReparsePoint) {
    return Error::Win(win::kErrorCantAccessFile, "read security: a link (reparse point), refused");
  }
  PosixSecurity out;
  out.uid = info->uid;
  out.gid = info->gid;
  out.is_dir = S_ISDIR(info->mode);
  // The ACL is read by path because libacl's call on a descriptor returns only the access ACL, and
  // a handle opened with O_PATH does not support it.
  const std::string path = FdPath(fd);
  AclPtr access(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (access.get() == nullptr) {
    if (!NoAclSupport(errno)) return fs::ErrnoError(errno, "read ACL", path);
    // A file system without ACLs has no default ACL either, so the mode is the whole answer.
    out.access = AclFromMode(info->mode);
    return out;
  }
  Result<PosixAcl> parsed = ParseAcl(access.get(), path);
  if (!parsed) return parsed.error();
  out.access = std::move(*parsed);
  if (out.is_dir) {
    AclPtr def(acl_get_file(path.c_str(), ACL_TYPE_DEFAULT));
    if (def.get() == nullptr) return fs::ErrnoError(errno, "read default ACL", path);
    // A folder without a default ACL yields an empty one, which leaves default_acl unset.
    if (acl_entries(def.get()) > 0) {
      Result<PosixAcl> parsed_default = ParseAcl(def.get(), path);
      if (!parsed_default) return parsed_default.error();
      out.default_acl = std::move(*parsed_default);
    }
  }
  return out;
}

Status WritePosixSecurity(int fd, const PosixSecurity& security) {
  Result<PosixFileInfo> info = PosixInfo(fd);
  if (!info) return info.error();
  const std::string path = FdPath(fd);
  if (info->attributes & kFileAttributeReparsePoint) {
    return Error::Win(win::kErrorCantAccessFile, "set security: a link (reparse point), refused");
  }
  // Checked before anything is changed, so this refusal leaves the file as it was.
  if (security.default_acl && !S_ISDIR(info->mode)) {
    return Error::Win(win::kErrorInvalidParameter,
                      "set security: only folders have inheritable "
                      "entries");
  }
  // The owner changes before the ACL; the other way round, rights meant for the new owner would
  // briefly belong to the old one. The call is skipped when both ids match, as a chown can clear
  // set-user-ID and set-group-ID bits even then. AT_EMPTY_PATH acts on the descriptor itself.
  if (info->uid != security.uid || info->gid != security.gid) {
    if (fchownat(fd, "", security.uid, security.gid, AT_EMPTY_PATH) != 0) {
      return fs::ErrnoError(errno, "change owner of", path);
    }
  }
  Result<acl_t> access = BuildAcl(security.access, path);
  if (!access) return access.error();
  AclPtr access_owner(*access);
  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, *access) != 0) {
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    // Named entries, which bring a mask, and a default ACL do not fit in a mode, so with either
    // present the missing support is reported as an error.
    const bool minimal = !security.access.mask && !security.default_acl;
    if (!NoAclSupport(err) || !minimal) return fs::ErrnoError(err, "set ACL of", path);
    // No ACL support: the mode alone holds a minimal ACL.
    mode_t mode = (info->mode & 07000) | (security.access.user_obj << 6) |
                  (security.access.group_obj << 3) | security.access.other;
    if (chmod(path.c_str(), mode) != 0) return fs::ErrnoError(errno, "change mode of", path);
    return OkStatus();
  }
  // With no default ACL wanted, an old one is deleted, or new children would go on inheriting it.
  // Missing ACL support is fine there, as nothing can be stored.
  if (S_ISDIR(info->mode)) {
    if (security.default_acl) {
      Result<acl_t> def = BuildAcl(*security.default_acl, path);
      if (!def) return def.error();
      AclPtr def_owner(*def);
      if (acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, *def) != 0) {
        return fs::ErrnoError(errno, "set default ACL of", path);
      }
    } else if (acl_delete_def_file(path.c_str()) != 0 && !NoAclSupport(errno)) {
      return fs::ErrnoError(errno, "remove default ACL of", path);
    }
  }
  return OkStatus();
}

// An owner or group left out of the descriptor keeps its current value, but a DACL is required.
Result<PosixSecurity> ProjectToPosix(const SecurityDescriptor& sd, const PosixFileInfo& current) {
  PosixSecurity out;
  out.is_dir = S_ISDIR(current.mode);
  out.uid = current.uid;
  out.gid = current.gid;
  if (sd.owner) {
    Result<uid_t> uid = OwnerUidForSid(*sd.owner);
    if (!uid) return uid.error();
    out.uid = *uid;
  }
  if (sd.group) {
    Result<gid_t> gid = OwningGid(*sd.group, current.gid);
    if (!gid) return gid.error();
    out.gid = *gid;
  }
  if (!sd.dacl) {
    return Error::Win(win::kErrorInvalidParameter, "set security: no DACL given");
  }
  // A null DACL grants everything to everyone, whereas an empty one goes through ProjectAcl and
  // grants nothing to anyone.
  if (sd.dacl->is_null) {
    out.access.user_obj = out.access.group_obj = out.access.other = kPermAll;
    return out;
  }
  out.access = ProjectAcl(sd.dacl->aces, false, out.uid, out.gid);
  if (out.is_dir) {
    bool any_inheritable = false;
    for (const Ace& ace : sd.dacl->aces) any_inheritable |= ace.Inheritable();
    // Built only when some ACE is inheritable. Otherwise the projection would be a default ACL
    // without any rights, and new children would start with no access instead of the usual mode.
    if (any_inheritable) out.default_acl = ProjectAcl(sd.dacl->aces, true, out.uid, out.gid);
  }
  return out;
}

SecurityDescriptor DescribePosix(const PosixSecurity& security) {
  SecurityDescriptor sd;
  sd.owner = SidForUid(security.uid);
  sd.group = SidForGid(security.gid);
  Dacl dacl;
  dacl.aces = DescribeAcl(security.access, *sd.owner, *sd.group, 0);
  if (security.default_acl) {
    const uint8_t inherit = kAceObjectInherit | kAceContainerInherit;
    for (Ace& def : DescribeAcl(*security.default_acl, *sd.owner, *sd.group, 0)) {
      bool merged = false;
      for (Ace& ace : dacl.aces) {
        // A folder entry and a default entry with the same SID and mask become one inheritable
        // ACE. If the owner has rwx on the folder but r-x by default, the two stay separate and
        // the second is marked inherit-only. Requiring flags of 0 keeps an ACE from absorbing two
        // default entries.
        if (ace.flags == 0 && ace.sid == def.sid && ace.mask == def.mask) {
          ace.flags = inherit;
          merged = true;
          break;
        }
      }
      if (!merged) {
        def.flags = inherit | kAceInheritOnly;
        dacl.aces.push_back(std::move(def));
      }
    }
  }
  sd.dacl = std::move(dacl);
  return sd;
}

}  // namespace vantora::platform
