/*
 * Finds the folder that holds the emulated machine's state by trying sources in order: the machine
 * root variable, a fixed folder for root, the XDG state folder, then the home folder. Nothing is
 * cached or created here.
 */
#include "client/runtime/platform/machine/machine_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace vantora::platform {
namespace {

const char* NonEmptyEnv(const char* name) {
  // An empty variable counts as unset, so the next source is tried.
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::filesystem::path HomeFolder() {
  if (const char* home = NonEmptyEnv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* pw = getpwuid(geteuid());
      pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return pw->pw_dir;
  }
  // No usable home: a per-user folder that is still absolute.
  return std::filesystem::path("/tmp") / ("vantora-home-" + std::to_string(geteuid()));
}

}  // namespace

std::filesystem::path MachineRoot() {
  if (const char* root = NonEmptyEnv(kMachineRootEnv); root != nullptr) {
    std::filesystem::path path(root);
    // A relative value is taken from the current folder: "m" in /work gives /work/m. If that
    // folder cannot be read, the value is passed over.
    if (path.is_relative()) {
      std::error_code ec;
      std::filesystem::path absolute = std::filesystem::absolute(path, ec);
      if (!ec) path = absolute;
    }
    if (path.is_absolute()) return path.lexically_normal();
  }
  if (geteuid() == 0) return "/var/lib/vantora-machine";
  // XDG: a relative XDG_STATE_HOME is invalid and must be ignored.
  if (const char* state = NonEmptyEnv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return std::filesystem::path(state) / "vantora-machine";
  }
  return HomeFolder() / ".local/state/vantora-machine";
}

std::filesystem::path MachinePath(const std::filesystem::path& relative) {
  return MachineRoot() / relative;
}

}  // namespace vantora::platform
