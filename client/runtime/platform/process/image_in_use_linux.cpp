#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/base/fault_points.h"
#include "client/runtime/platform/process/process_query.h"

namespace vantora::platform {

// Linux lets an executing file be replaced by rename, so the honest question is the one the
// caller means: does any process run this very file (same device and inode)? Each process's exe
// link is stat'ed; processes whose link cannot be read (gone, or another account's without the
// right) are passed over.
Result<bool> ImageInUse(const std::filesystem::path& path) {
  if (Status s = AtFaultPoint("process.image_in_use", path.native()); !s) return s.error();
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return win::ErrnoError(errno, "stat " + path.native());
  }
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return win::ErrnoError(errno, "list processes");
  bool in_use = false;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
    struct stat image {};
    const std::string exe = "/proc/" + std::string(entry->d_name) + "/exe";
    if (::stat(exe.c_str(), &image) != 0) continue;
    if (image.st_dev == file.st_dev && image.st_ino == file.st_ino) {
      in_use = true;
      break;
    }
  }
  ::closedir(dir);
  return in_use;
}

}  // namespace vantora::platform
