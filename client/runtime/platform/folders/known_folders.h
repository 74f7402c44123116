// Windows locations on this machine: known folders read from the environment as on Windows with
// Linux defaults, the user's own checked folders in them, the program's own path and install
// folder, executable names, the system folder and its tools, and the computer's names. Every path
// returned is absolute.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

enum class KnownFolderId {
  kProgramData,     // %ProgramData%, else /var/lib
  kProgramFiles,    // %ProgramFiles%, else /opt
  kWindows,         // <machine root>/tools (never from the environment)
  kSystem32,        // <machine root>/tools/bin, the system folder (never from the environment)
  kTemp,            // %TMP%, %TEMP%, $TMPDIR, else /tmp
  kRoamingAppData,  // %APPDATA%, else $XDG_CONFIG_HOME, else ~/.config
  kLocalAppData,    // %LOCALAPPDATA%, else $XDG_DATA_HOME, else ~/.local/share
  kUserProfile,     // %USERPROFILE%, else $HOME, else the account's home folder
  kDownloads,       // $XDG_DOWNLOAD_DIR (environment or user-dirs.dirs), else ~/Downloads
};

std::string_view KnownFolderName(KnownFolderId id);  // "ProgramData", "Downloads", ...

// The folder's absolute path. A variable that is unset, empty or relative is ignored (a relative
// value would put state in whatever the current folder is). Fails (code 2) only when no home
// folder can be found for a folder that derives from it.
Result<std::filesystem::path> KnownFolder(KnownFolderId id);

// The product's own folder name in the machine's and the users' data folders.
inline constexpr std::string_view kProductFolderName = "Vantora";
// The service's data folder, kProductFolderName in the ProgramData known folder: the one place
// its path is made (the service, its host, the guard and the network owner lease all use it).
Result<std::filesystem::path> ServiceDataFolder();

// The application data folders a per-user store of the user interface looks in, in order:
// %LOCALAPPDATA% and %APPDATA% when the environment names them (absolute values only), then this
// platform's own local application data folder (kLocalAppData: on Linux $XDG_DATA_HOME, else
// ~/.local/share). Nothing is checked here; each folder is listed once.
std::vector<std::filesystem::path> UserAppDataFolders();

// A new, empty folder in the temporary folder (kTemp) named `prefix` and six random characters,
// readable and writable by the calling account alone. Code 87 for a prefix that is not a plain
// name; the system's error when the folder cannot be made.
Result<std::filesystem::path> CreateUniqueTempFolder(std::string_view prefix);

// The folder `name` (one plain name) in the application data folder `base`: both are the
// calling account's own, checked and made when missing as platform::EnsureUserFolder does
// (`base` keeps its readers, `name` becomes owner-only). Once it is returned, no other account
// can change what the path leads to. A folder that fails the check is "user_folder_untrusted",
// with the folder and the reason in the text.
Result<std::filesystem::path> UserFolderIn(const std::filesystem::path& base,
                                           std::string_view name);

// An environment variable looked up as Windows does: the exact name first, then any name equal
// ignoring ASCII case. Empty values count as unset.
std::optional<std::string> GetEnvironmentVariable(std::string_view name);

// %NAME% references replaced by their values as ExpandEnvironmentStrings does; a reference to an
// unset variable stays as written. The variables Windows always defines (ProgramData,
// ProgramFiles, APPDATA, LOCALAPPDATA, TEMP, TMP, USERPROFILE, SystemRoot, windir, COMPUTERNAME)
// fall back to the known folders and names here.
std::string ExpandEnvironmentStrings(std::string_view text);

// The running program's path (/proc/self/exe) and its folder, the install folder.
Result<std::filesystem::path> SelfExecutablePath();
Result<std::filesystem::path> InstallDir();

// The file name of an executable for this platform from its base name: on Linux a trailing
// ".exe" (any case) is dropped and "\" becomes "/": "vantora-core", "engines/xray".
std::string ExecutableName(std::string_view base);
// Executable names compared as Windows compares image names: ignoring ASCII case and ".exe".
bool SameExecutableName(std::string_view a, std::string_view b);

// The system folder, <machine root>/tools/bin, where system tools are found (never PATH or the
// current folder).
std::filesystem::path SystemFolder();
// The command that starts the Windows image (a PE file, such as an installer) at `image`, its
// program first: on Windows the image itself; this platform cannot run one, so the emulated
// machine hands it to its image runner, <system folder>/image-runner, with the image's path as
// the first argument (as a compatibility layer would). Arguments for the image follow.
std::vector<std::string> ImageCommand(const std::filesystem::path& image);

// The absolute path of a system tool: "sc.exe", "SC" and "sc" all give <system folder>/sc.
// Code 87 for a name that is empty or is a path rather than a name.
Result<std::filesystem::path> SystemTool(std::string_view name);

// The NetBIOS computer name: the host name's first label, upper case, at most 15 bytes.
std::string ComputerName();
// The host name's first label as the system has it ("localhost" when it cannot be read).
std::string PhysicalDnsHostName();
// The same, or the system's error when the name cannot be read (fault point "host.name"); an
// empty name is returned as it is.
Result<std::string> QueryPhysicalDnsHostName();

}  // namespace vantora::platform
