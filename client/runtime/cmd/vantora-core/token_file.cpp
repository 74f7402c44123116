/*
 * Publishes the host token through a temporary file in the target folder: create, restrict, write,
 * flush, close, then rename over the final path. The restricting step is passed in by the caller;
 * secureHostToken is the one that builds an access list from the process's user and the
 * environment. A failure at a step before the rename skips the later ones but still closes and
 * removes the temporary file.
 */
#include "client/runtime/cmd/vantora-core/token_file.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "client/runtime/internal/fs/atomic_replace.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/identity/sid.h"

namespace vantora::core {
namespace {

constexpr std::string_view kPipeUserSidEnv = "VANTORA_PIPE_USER_SID";
constexpr int kTempNameAttempts = 8;

// Parsing and printing back must give the same text, which refuses spellings such as a leading
// zero in a number. The hyphen count fixes the length: S-1-5-21-11-22-33-1000 has seven and
// passes, S-1-5-21-11-22-1000 has six and fails.
bool UserAccountSid(std::string_view text) {
  Result<platform::Sid> sid = platform::ParseSid(text);
  return sid && sid->ToString() == text && text.starts_with("S-1-5-21-") &&
         std::count(text.begin(), text.end(), '-') == 7;
}

// Has no destructor that cleans up, so whoever receives it must close the handle and remove the
// path.
struct TempFile {
  std::filesystem::path path;
  fs::NativeHandle handle = fs::kNoHandle;
};

Result<TempFile> CreateTemp(const std::filesystem::path& dir) {
  Error last("temporary token file not created");
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    Result<std::string> suffix = ids::RandomHex(8);
    if (!suffix) return suffix.error();
    const std::filesystem::path path = dir / (std::string(kTokenTempPrefix) + *suffix);
    Result<fs::NativeHandle> file = fs::Open(path, fs::OpenFor::kCreateNewPrivate);
    if (file) return TempFile{path, *file};
    last = file.error();
    // Only a name collision is worth another random suffix; other errors would come back the same,
    // so they end the loop. After eight collisions the last one is returned.
    if (!fs::IsAlreadyExists(last)) break;
  }
  return last;
}

}  // namespace

Status writeTokenWithSecurity(const Context& ctx, const std::filesystem::path& path,
                              std::string_view token, const TokenSecurityStep& secure) {
  const std::filesystem::path dir = path.parent_path();
  // Root's folder must stay traversable for the user the token is granted to.
  const fs::FolderSharing sharing = platform::IsLocalSystem()
                                        ? fs::FolderSharing::kEveryonePassesThrough
                                        : fs::FolderSharing::kOwnerOnly;
  if (Status s = fs::MkdirAll(dir, sharing); !s) return s;
  Result<TempFile> temp = CreateTemp(dir);
  if (!temp) return temp.error();

  std::optional<Error> failed;
  // Runs before the write so that no token byte is ever in a file with its creation-time access.
  // An empty `secure` counts as a failure, so a token cannot be published unrestricted by
  // omission.
  if (Status s = secure ? secure(platform::HandleRef(temp->handle))
                        : Status(Error("token security step missing"));
      !s) {
    failed = s.error();
  }
  if (!failed) {
    const std::string content = std::string(token) + "\n";
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    if (Status s = fs::Ops().write(temp->handle, {bytes, content.size()}, temp->path); !s) {
      failed = s.error();
    } else if (Status f = fs::Ops().flush(temp->handle, temp->path); !f) {
      failed = f.error();
    }
  }
  // Reached on success and failure alike, so the handle is closed before the file is renamed or
  // removed. A close error counts only when nothing failed earlier, which keeps the first cause.
  if (Status c = fs::Ops().close(temp->handle, temp->path); !c && !failed) failed = c.error();
  if (failed) {
    // Best effort: the temporary holds nothing once replaced or refused.
    (void)fs::RemoveFile(temp->path, /*missing_ok=*/true);
    return *failed;
  }
  Status replaced = fs::AtomicReplace(ctx, temp->path, path);
  // Best effort: the temporary holds nothing once replaced or refused.
  (void)fs::RemoveFile(temp->path, /*missing_ok=*/true);
  return replaced;
}

Result<platform::SecurityDescriptor> hostTokenSecurityDescriptor(std::string_view process_sid,
                                                                 std::string_view pipe_user_sid) {
  const bool system = process_sid == platform::LocalSystemSid().ToString();
  // A system process grants read to the pipe user; otherwise the process's own user gets full
  // access and pipe_user_sid is ignored, so it may be empty.
  const std::string_view grantee = system ? pipe_user_sid : process_sid;
  const std::string_view right = system ? "FR" : "FA";
  if (!UserAccountSid(grantee)) return Error(kHostTokenCallerInvalid);
  // The P flag blocks inherited entries, so the folder's access list adds nobody to these two.
  const std::string sddl =
      "D:P(A;;FA;;;SY)(A;;" + std::string(right) + ";;;" + std::string(grantee) + ")";
  Result<platform::SecurityDescriptor> sd = platform::ParseSddl(sddl);
  if (!sd) return sd.error();
  if (!sd->dacl) return Error("host token descriptor has no access list");
  return sd;
}

Status secureHostTokenWithCaller(platform::HandleRef file, std::string_view process_sid,
                                 std::string_view pipe_user_sid) {
  Result<platform::SecurityDescriptor> sd = hostTokenSecurityDescriptor(process_sid, pipe_user_sid);
  if (!sd) return sd.error();
  // Only the access list: owner and group stay as the file was created.
  platform::SecurityDescriptor dacl_only;
  dacl_only.dacl = sd->dacl;
  return platform::SetDacl(file, dacl_only);
}

Status secureHostToken(platform::HandleRef file) {
  // An unset variable becomes an empty SID, which is refused when the process is the local system
  // and is not looked at otherwise.
  const char* user = std::getenv(std::string(kPipeUserSidEnv).c_str());
  return secureHostTokenWithCaller(file, platform::ProcessUserSid().ToString(),
                                   user == nullptr ? "" : user);
}

}  // namespace vantora::core
