/*
 * Resolves most known folders by trying environment variables in a fixed order, then a Linux
 * default or a folder under the home folder; the Windows and system folders come from the machine
 * root instead. Variables are read through one helper that accepts absolute values only. The home
 * folder is looked up only for folders that depend on it, so the machine-wide and temporary ones
 * resolve without it. The service data folder and the unique temporary folders are built on these
 * results.
 */
#include "client/runtime/platform/folders/known_folders.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/machine/machine_root.h"

namespace vantora::platform {
namespace {

// An absolute value of the first variable set among `names`.
std::optional<std::filesystem::path> AbsoluteEnv(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::optional<std::string> value = GetEnvironmentVariable(name);
    // A relative value is passed over and the next name tried: TMP=relative with TEMP=/t2 gives
    // /t2. GetEnvironmentVariable returns no empty strings, so there is a first character to read.
    if (value && (*value)[0] == '/') return std::filesystem::path(*value).lexically_normal();
  }
  return std::nullopt;
}

Result<std::filesystem::path> Home() {
  if (std::optional<std::filesystem::path> home = AbsoluteEnv({"HOME"})) return *home;
  // Reached when HOME is unset, empty or relative. The account is the effective user, which can
  // differ from the one that started the process.
  if (const passwd* pw = getpwuid(geteuid());
      pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return std::filesystem::path(pw->pw_dir);
  }
  return Error::Win(win::kErrorFileNotFound, "no home folder for uid " + std::to_string(geteuid()));
}

Result<std::filesystem::path> UnderHome(std::string_view relative) {
  Result<std::filesystem::path> home = Home();
  if (!home) return home;
  // relative must not begin with '/', or the join would discard the home folder.
  return *home / relative;
}

// XDG_DOWNLOAD_DIR as user-dirs.dirs sets it: "$HOME/<rest>" or an absolute path.
std::optional<std::filesystem::path> UserDirsDownload(const std::filesystem::path& home) {
  std::filesystem::path config = AbsoluteEnv({"XDG_CONFIG_HOME"}).value_or(home / ".config");
  // A file that cannot be opened yields no lines, so the result is nothing and the caller falls
  // back to ~/Downloads.
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    // The key must start the line, so commented or indented entries are skipped. The size test
    // stops the key's own opening quote from passing as the closing one.
    if (line.rfind(kKey, 0) != 0 || line.size() < kKey.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    // Dropping six characters removes the slash too, leaving a relative rest to join:
    // "$HOME/Media" gives <home>/Media. A value of neither accepted form does not end the scan;
    // later lines are still tried.
    if (value.rfind("$HOME/", 0) == 0) return home / value.substr(6);
    if (!value.empty() && value[0] == '/') return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::string_view KnownFolderName(KnownFolderId id) {
  switch (id) {
    case KnownFolderId::kProgramData:
      return "ProgramData";
    case KnownFolderId::kProgramFiles:
      return "ProgramFiles";
    case KnownFolderId::kWindows:
      return "Windows";
    case KnownFolderId::kSystem32:
      return "System32";
    case KnownFolderId::kTemp:
      return "Temp";
    case KnownFolderId::kRoamingAppData:
      return "RoamingAppData";
    case KnownFolderId::kLocalAppData:
      return "LocalAppData";
    case KnownFolderId::kUserProfile:
      return "UserProfile";
    case KnownFolderId::kDownloads:
      return "Downloads";
  }
  return "";
}

Result<std::filesystem::path> ServiceDataFolder() {
  Result<std::filesystem::path> program_data = KnownFolder(KnownFolderId::kProgramData);
  if (!program_data) return program_data.error();
  return *program_data / kProductFolderName;
}

Result<std::filesystem::path> KnownFolder(KnownFolderId id) {
  switch (id) {
    case KnownFolderId::kProgramData:
      return AbsoluteEnv({"ProgramData"}).value_or("/var/lib");
    case KnownFolderId::kProgramFiles:
      return AbsoluteEnv({"ProgramFiles"}).value_or("/opt");
    case KnownFolderId::kWindows:
      return MachinePath(kWindowsFolder);
    case KnownFolderId::kSystem32:
      return SystemFolder();
    case KnownFolderId::kTemp:
      return AbsoluteEnv({"TMP", "TEMP", "TMPDIR"}).value_or("/tmp");
    case KnownFolderId::kRoamingAppData:
      // An absolute value here means the home folder is never needed, so the lookup works for an
      // account without one.
      if (auto path = AbsoluteEnv({"APPDATA", "XDG_CONFIG_HOME"})) return *path;
      return UnderHome(".config");
    case KnownFolderId::kLocalAppData:
      if (auto path = AbsoluteEnv({"LOCALAPPDATA", "XDG_DATA_HOME"})) return *path;
      return UnderHome(".local/share");
    case KnownFolderId::kUserProfile:
      if (auto path = AbsoluteEnv({"USERPROFILE"})) return *path;
      return Home();
    case KnownFolderId::kDownloads: {
      if (auto path = AbsoluteEnv({"XDG_DOWNLOAD_DIR"})) return *path;
      // Resolved before user-dirs.dirs is read, so with no home folder this fails even if that
      // file names an absolute path.
      Result<std::filesystem::path> home = Home();
      if (!home) return home;
      return UserDirsDownload(*home).value_or(*home / "Downloads");
    }
  }
  return Error::Win(win::kErrorInvalidParameter, "unknown known folder");
}

Result<std::filesystem::path> CreateUniqueTempFolder(std::string_view prefix) {
  // A '/' would move the folder elsewhere, and an embedded null would cut the template off before
  // its X's, since mkdtemp takes a C string.
  if (prefix.empty() || prefix.find('/') != std::string_view::npos ||
      prefix.find('\0') != std::string_view::npos || prefix == "." || prefix == "..") {
    return Error::Win(win::kErrorInvalidParameter, "temporary folder prefix is not a plain name");
  }
  Result<std::filesystem::path> base = KnownFolder(KnownFolderId::kTemp);
  if (!base) return base.error();
  // mkdtemp makes the folder with mode 0700 under a name no other process holds.
  std::string templ = (*base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the X's in place, so it needs this writable buffer, which then holds the real
  // name.
  if (::mkdtemp(templ.data()) == nullptr) {
    return win::ErrnoError(errno, "create temporary folder in " + base->string());
  }
  return std::filesystem::path(templ);
}

}  // namespace vantora::platform
