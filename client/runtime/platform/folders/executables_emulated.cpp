/*
 * Finds the running program through /proc and maps Windows-style executable names to files in the
 * machine root's tools/bin. The name comparison and the tool lookup share one normalizing
 * function, so both treat backslashes and ".exe" alike.
 */
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/machine/machine_root.h"

namespace vantora::platform {
namespace {

constexpr std::string_view kExeSuffix = ".exe";

}  // namespace

Result<std::filesystem::path> SelfExecutablePath() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::ErrnoError(ec.value(), "read own executable path", "/proc/self/exe");
  // InstallDir takes the parent of this path, so a relative one would tie the install folder to
  // the current folder.
  if (!path.is_absolute()) {
    return Error::Win(win::kErrorFileNotFound,
                      "own executable path is not absolute: " + path.native());
  }
  return path;
}

Result<std::filesystem::path> InstallDir() {
  Result<std::filesystem::path> self = SelfExecutablePath();
  if (!self) return self;
  return self->parent_path();
}

std::string ExecutableName(std::string_view base) {
  std::string name(base);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // One suffix is dropped at most: "a.exe.exe" becomes "a.exe", and ".exe" alone becomes empty.
  if (strings::EndsWithIgnoreAsciiCase(name, kExeSuffix))
    name.resize(name.size() - kExeSuffix.size());
  return name;
}

bool SameExecutableName(std::string_view a, std::string_view b) {
  return strings::EqualsIgnoreAsciiCase(ExecutableName(a), ExecutableName(b));
}

std::filesystem::path SystemFolder() { return MachinePath("tools/bin"); }

std::vector<std::string> ImageCommand(const std::filesystem::path& image) {
  const std::filesystem::path runner = SystemFolder() / "image-runner";
  return {runner.string(), image.string()};
}

Result<std::filesystem::path> SystemTool(std::string_view name) {
  // Normalizing must come before the checks: "..\cmd.exe" has become "../cmd" by then, and the
  // slash gives it away. Lower case lets "NETSH" find the file netsh where file names are
  // case-sensitive.
  std::string file = strings::AsciiLower(ExecutableName(name));
  if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
      file.find('\0') != std::string::npos) {
    return Error::Win(win::kErrorInvalidParameter,
                      "system tool name is not a plain name: \"" + std::string(name) + "\"");
  }
  return SystemFolder() / file;
}

}  // namespace vantora::platform
