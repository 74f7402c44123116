/*
 * Chooses the folder for a support report and creates the file there under the identity of the
 * pipe client that asked. resolveDownloadsDir tries its sources in order, and callerReportsDir
 * supplies a per-account folder under the data root. createSafeReportFile then switches the thread
 * to the caller, opens the folder, removes an earlier report and creates a new file, in that
 * order. The switch lasts as long as the ThreadImpersonation object, so its scope decides which
 * account performs each step.
 */
#include "client/runtime/vuru/report/placement.h"

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/quote.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/platform/filesec/data_folder.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/identity/impersonation.h"
#include "client/runtime/platform/identity/user_token.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::vuru {
namespace {

constexpr std::string_view kShellFolders =
    "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr std::string_view kDownloadsValue = "{374DE290-123F-4565-9164-39C4925E467B}";
constexpr std::string_view kProfileList =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

// A missing key, a missing value, a value that is not text and an empty text all become nullopt,
// so resolveDownloadsDir simply moves on to its next source.
std::optional<std::string> RegistryText(platform::Hive hive, const std::string& key,
                                        std::string_view value) {
  Result<platform::RegKey> k = platform::OpenKey(hive, key);
  if (!k) return std::nullopt;
  Result<platform::RegValue> v = platform::QueryValue(*k, value);
  if (!v) return std::nullopt;
  Result<std::string> text = v->AsString();
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

// A usable folder from a profile-like value: expanded, non-empty, not a system profile.
std::optional<std::filesystem::path> Usable(std::string_view raw, std::string_view leaf = {}) {
  // The check has to follow the expansion: "%USERPROFILE%\Downloads" looks harmless as stored, but
  // in a service it expands to the service's own system profile.
  const std::string expanded = expandEnvWindows(raw);
  if (expanded.empty() || isSystemProfile(expanded)) return std::nullopt;
  std::filesystem::path p = std::filesystem::path(expanded).lexically_normal();
  if (!leaf.empty()) p /= leaf;
  // A relative path would depend on the process's current directory, so it is refused.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// The caller's profile as its own account sees it (the home of the SID's account).
std::optional<std::string> AccountProfile(std::string_view sid) {
  Result<platform::Sid> parsed = platform::ParseSid(sid);
  if (!parsed) return std::nullopt;
  platform::UserToken token;
  // The token carries nothing but the account's SID; the environment is built from that, without a
  // logon of the user.
  token.user = *parsed;
  Result<std::vector<std::string>> env = platform::UserEnvironment(token);
  if (!env) return std::nullopt;
  // "USERPROFILE=" is 12 characters, so a size above 13 demands a value of at least two:
  // "USERPROFILE=/" (13) is passed over, while "USERPROFILE=/home/u" gives "/home/u".
  for (const std::string& entry : *env) {
    // An account without a home of its own is given the root folder: no profile.
    if (entry.starts_with("USERPROFILE=") && entry.size() > 13) return entry.substr(12);
  }
  return std::nullopt;
}

// The fixed code is passed as the error's code and also leads its text, so both forms identify a
// placement failure.
Error Placement(const std::string& text) {
  return Error::WithText(std::string(kCreateSafeFileFailed),
                         std::string(kCreateSafeFileFailed) + ": " + text);
}

}  // namespace

Result<std::optional<platform::ThreadImpersonation>> ImpersonateReportCaller(
    const ReportCaller& caller) {
  std::optional<platform::ThreadImpersonation> acting;
  // An empty optional inside a successful Result means that no switch was needed. Callers test the
  // Result for failure first and the optional second.
  if (caller.pipe_handle == 0) return acting;
  Result<platform::ThreadImpersonation> as =
      platform::ImpersonatePipeClient(platform::HandleFromToken(caller.pipe_handle));
  if (!as) return as.error();
  // The optional now owns the switch; the thread stays the caller until the returned object is
  // destroyed.
  acting.emplace(std::move(*as));
  return acting;
}

std::string resolveUserSID(const std::filesystem::path& exe_dir) {
  if (std::optional<std::string> env = platform::GetEnvironmentVariable("VANTORA_PIPE_USER_SID")) {
    const std::string_view trimmed = strings::TrimAsciiWhitespace(*env);
    // A variable holding only whitespace counts as unset and falls through to the file.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // An unreadable file and one over 4096 bytes both give an empty SID. The read uses the thread's
  // current identity, which is the caller's when createSafeReportFile asks.
  Result<fs::CappedRead> file = fs::ReadCapped(exe_dir / "owner.sid", 4096);
  if (!file || file->too_large) return {};
  return std::string(strings::TrimAsciiWhitespace(file->data));
}

bool isSystemProfile(std::string_view path) {
  // Matches anywhere in the lowercased path, with either slash for system32, so
  // "C:\Windows\System32\config\systemprofile\Downloads" is caught as well as the bare folder.
  const std::string lower = strings::AsciiLower(path);
  return lower.find("systemprofile") != std::string::npos ||
         lower.find("windows\\system32") != std::string::npos ||
         lower.find("windows/system32") != std::string::npos;
}

std::string expandEnvWindows(std::string_view text) {
  return platform::ExpandEnvironmentStrings(text);
}

Result<std::filesystem::path> resolveDownloadsDir(const ReportCaller& caller,
                                                  std::string_view sid) {
  // The override is normalised as text only and returned without the checks in Usable.
  if (caller.downloads_override && !caller.downloads_override->empty()) {
    return caller.downloads_override->lexically_normal();
  }
  if (!sid.empty()) {
    const std::string s(sid);
    // Read from the users hive by SID rather than from the current user's hive, which would be the
    // service's. This value names the Downloads folder itself, so no leaf is added;
    // ProfileImagePath names the profile root and needs "Downloads" appended.
    if (auto v = RegistryText(platform::Hive::kUsers, s + std::string(kShellFolders),
                              kDownloadsValue)) {
      // A value that expands to a system profile or a relative path does not end the search; the
      // next source is tried.
      if (auto p = Usable(*v)) return *p;
    }
    if (auto v = RegistryText(platform::Hive::kLocalMachine, std::string(kProfileList) + s,
                              "ProfileImagePath")) {
      if (auto p = Usable(*v, "Downloads")) return *p;
    }
    if (auto home = AccountProfile(sid)) {
      if (auto p = Usable(*home, "Downloads")) return *p;
    }
  }
  // The process's own profile stands for the user only when the process is not the system's.
  if (!platform::IsLocalSystem()) {
    if (auto profile = platform::GetEnvironmentVariable("USERPROFILE")) {
      if (auto p = Usable(*profile, "Downloads")) return *p;
    }
    if (Result<std::filesystem::path> home = platform::KnownFolder(platform::KnownFolderId::kUserProfile)) {
      if (auto p = Usable(home->string(), "Downloads")) return *p;
    }
  }
  return Error(kCannotResolveCallerDownloadsDir);
}

std::string ReportFileSecurity(std::string_view sid) {
  // The SID is inserted as it stands, so the argument must be the text of a parsed SID: a ")"
  // inside it would close the entry and start another.
  return "D:P(A;;FA;;;" + std::string(sid) + ")(A;;FA;;;SY)(A;;FA;;;BA)";
}

Result<SafeReportFile> createSafeReportFile(const ReportCaller& caller,
                                            const std::filesystem::path& target_dir,
                                            std::string_view file_name,
                                            const std::filesystem::path& exe_dir) {
  // Everything below runs as the caller, on this thread, until `acting` goes away.
  Result<std::optional<platform::ThreadImpersonation>> acting = ImpersonateReportCaller(caller);
  // Going on after a failed switch would do the file work with the service's own rights.
  if (!acting) return Placement(acting.error().Text());
  // The removal and the creation below take this handle and a bare name instead of a path, so they
  // act in the folder that was walked here even if the path is redirected meanwhile.
  Result<platform::FileHandle> folder = platform::MakeFoldersNoFollow(target_dir);
  if (!folder) {
    if (platform::IsReparseRefused(folder.error())) {
      return Placement("path component " + strings::Quote(target_dir.string()) +
                       " is a reparse point (junction/symlink): disallowed");
    }
    return Placement(folder.error().Text());
  }
  const std::filesystem::path path = target_dir / std::string(file_name);
  // Must come before the creation, which accepts only a new file. A file that does not exist is
  // not an error here.
  if (Status removed = platform::RemoveFileInFolder(*folder, file_name); !removed) {
    if (platform::IsReparseRefused(removed.error())) {
      return Placement("target file " + strings::Quote(path.string()) + " is a reparse point");
    }
    return Placement(removed.error().Text());
  }
  // Who may open the report: the installation's user (read as the caller), the system account
  // and the administrators; without a SID, or a list that does not read, the default security.
  // The SID is taken only as a SID: text that adds entries of its own to the list does not read
  // as one.
  std::string security;
  if (Result<platform::Sid> sid = platform::ParseSid(resolveUserSID(exe_dir))) {
    security = ReportFileSecurity(sid->ToString());
  }
  // Both branches create a new file, so one that appears after the removal makes this fail instead
  // of being reused.
  Result<platform::FileHandle> file =
      !security.empty() ? platform::CreateNewWithSecurityInFolder(*folder, file_name, security,
                                                                  platform::FileAccess::kReadWrite)
                        : platform::OpenInFolder(*folder, file_name,
                                                 {.access = platform::FileAccess::kReadWrite,
                                                  .create = platform::FileCreate::kCreateNew});
  if (!file) return Placement(file.error().Text());
  // Asks the open handle rather than the path, so the answer concerns the file that will be
  // written.
  Result<platform::FileInfo> info = platform::Info(*file);
  if (!info || info->type != platform::FileType::kRegular) {
    return Placement("target file handle " + strings::Quote(path.string()) + " is a reparse point");
  }
  // The switch ends on return, but the open handle goes on working with the access it was opened
  // with.
  return SafeReportFile{std::move(*file), path};
}

Result<std::filesystem::path> callerReportsDir(const ReportCaller& caller,
                                               const std::filesystem::path& data_root) {
  const std::filesystem::path reports = data_root / "reports";
  // Runs before any switch, so the shared parent belongs to this process and not to the caller.
  Result<platform::FileHandle> folder = platform::EnsureServiceDataFolder(reports);
  if (!folder) return folder.error();
  // Stands for the caller when the request did not come over the pipe and no switch is made.
  platform::Sid who = platform::ProcessUserSid();
  {
    // Only the caller's identity is read here; the switch ends at once.
    Result<std::optional<platform::ThreadImpersonation>> as = ImpersonateReportCaller(caller);
    if (!as) return Placement(as.error().Text());
    if (*as) who = (*as)->client();
  }
  const std::string name = who.ToString();
  const std::filesystem::path own = reports / name;
  Result<platform::FileInfo> existing = platform::InfoInFolder(*folder, name);
  if (existing) {
    // An existing entry is accepted only if it is a real folder owned by the caller; an owner that
    // cannot be read counts as a mismatch.
    Result<platform::Sid> owner = platform::FileOwner(own);
    if (existing->type != platform::FileType::kFolder || !owner || *owner != who) {
      return Placement("reports folder " + strings::Quote(own.string()) + " is not the caller's");
    }
    return own;
  }
  // The thread is this process again, so the owner is set explicitly with "O:"; otherwise the
  // ownership check above would refuse the folder on the next request. OICI passes the three
  // entries on to files and folders made inside.
  const std::string sddl = "O:" + name + "D:P(A;OICI;FA;;;" + name + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  Result<platform::FileHandle> made = platform::CreateDirectoryWithSecurity(own, sddl);
  if (!made) return made.error();
  return own;
}

}  // namespace vantora::vuru
