// Where the support report's archive goes and how it is made: the Downloads folder of the
// desktop user who asked (from the registry, else that account's own profile), else a folder of
// that user's in the data root's `reports`. The folders and the file are made as the caller of
// the pipe (the service acts as that account on the thread doing it), component by component
// without following a link, so a caller can make the service write, replace or read only where
// the caller itself could.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/identity/impersonation.h"

namespace vantora::vuru {

inline constexpr std::string_view kCannotResolveCallerDownloadsDir =
    "cannot_resolve_caller_downloads_dir";
inline constexpr std::string_view kCreateSafeFileFailed = "create_safe_file_failed";

// Who asked for the report and where things lie.
struct ReportCaller {
  // The pipe connection the request came in on; 0 when it did not come over the pipe (the
  // work is then done as this process's own account).
  uintptr_t pipe_handle = 0;
  // The folder in place of every other source of the Downloads folder. Only test programs
  // set it; the service never does.
  std::optional<std::filesystem::path> downloads_override;
};

// Acts as the caller of the pipe connection the request came in on, until the result goes away;
// nothing (and no switch) for a request that did not come over the pipe. The switch's error when
// it cannot be made.
Result<std::optional<platform::ThreadImpersonation>> ImpersonateReportCaller(
    const ReportCaller& caller);

// The installation owner's SID: VANTORA_PIPE_USER_SID, else owner.sid in `exe_dir`, trimmed;
// empty when neither gives one.
std::string resolveUserSID(const std::filesystem::path& exe_dir);

// A profile path of the system's own accounts ("systemprofile", "windows\system32").
bool isSystemProfile(std::string_view path);

// %NAME% references of `text` expanded from the environment.
std::string expandEnvWindows(std::string_view text);

// The Downloads folder of `sid` (empty: none known): the override; the registry's User Shell
// Folders value of the SID; the ProfileList's ProfileImagePath plus Downloads; the account's own
// profile plus Downloads; and, when this process is not the system account, its own profile's
// Downloads. cannot_resolve_caller_downloads_dir when none gives a usable folder.
Result<std::filesystem::path> resolveDownloadsDir(const ReportCaller& caller, std::string_view sid);

struct SafeReportFile {
  platform::FileHandle file;  // read and write, new, private to the caller
  std::filesystem::path path;
};

// The report file's access list for the caller `sid`: a protected list (nothing inherited)
// giving full access to that account, the system account and the administrators only.
std::string ReportFileSecurity(std::string_view sid);

// Creates `file_name` in `target_dir` as the caller: the folders walked (and made) without
// following a link, an earlier file of that name removed (a link of that name refused and left),
// the file made new with ReportFileSecurity of resolveUserSID(exe_dir) (read as the caller), or
// with default security when that gives no SID (text that is not one SID counts as none). A
// failed switch to the caller is an error: nothing is done as this process.
Result<SafeReportFile> createSafeReportFile(const ReportCaller& caller,
                                            const std::filesystem::path& target_dir,
                                            std::string_view file_name,
                                            const std::filesystem::path& exe_dir);

// The caller's own folder in the data root's `reports`: `reports` made (or checked) as this
// process's trusted data folder, and in it a folder named by the caller's SID, owned by the
// caller and closed to others. Returns its path.
Result<std::filesystem::path> callerReportsDir(const ReportCaller& caller,
                                               const std::filesystem::path& data_root);

}  // namespace vantora::vuru
