/*
 * Loads shared objects through the dynamic loader and looks up their functions, turning load and
 * lookup failures into an Error. A module beside the program is opened relative to its folder's
 * descriptor, checked through its own descriptor and then loaded through that same descriptor, so
 * the checks and the load concern one file. A system library skips those checks and is left to the
 * loader's search. Both ways end in a ProgramModule holding the raw handle, which Function
 * searches later.
 */
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/filesec/safe_open_linux.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/module/program_module.h"

namespace vantora::platform {
namespace {

// Call this before any other loader call once one has failed: dlerror hands out the latest message
// and clears it. The null check is needed because a std::string cannot be built from a null
// pointer.
std::string DlError() {
  const char* text = ::dlerror();
  return text == nullptr ? std::string("unknown loader error") : std::string(text);
}

}  // namespace

Result<ProgramModule> ProgramModule::LoadBesideProgram(std::string_view base_name) {
  if (base_name.empty() || base_name == "." || base_name == ".." ||
      base_name.find('/') != std::string_view::npos) {
    return Error::Win(win::kErrorInvalidParameter,
                      "program module: not a file name: " + std::string(base_name));
  }
  Result<std::filesystem::path> program = SelfExecutablePath();
  if (!program) return program.error();
  // The running image itself, whatever its path names by now.
  struct stat image {};
  if (::stat("/proc/self/exe", &image) != 0) {
    return fs::ErrnoError(errno, "program module: own program", "/proc/self/exe");
  }
  // O_PATH is enough, as this descriptor only anchors the openat below.
  Result<FileHandle> folder = OpenNoFollowFlags(program->parent_path(), O_PATH | O_DIRECTORY);
  if (!folder) return folder.error();
  const std::string name = std::string(base_name) + ".so";
  const std::filesystem::path shown = program->parent_path() / name;
  // Non-blocking, so a FIFO planted under the name cannot hold the open.
  FileHandle file(
      ::openat(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return fs::ErrnoError(errno, "program module: open", shown);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return fs::ErrnoError(errno, "program module: stat", shown);
  // The group and other write bits are masked together: 0664 leaves 0020 and is refused, 0644
  // leaves 0 and passes. The owner is compared with that of the running image, not with the
  // process's user id.
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != image.st_uid) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::Win(win::kErrorAccessDenied,
                      "program module: " + shown.native() +
                          " is not a file of the program's owner that only its owner may write");
  }
  // The descriptor must stay open until dlopen returns, since the path is made from it. RTLD_NOW
  // makes an unresolved function fail here rather than at its first call.
  void* handle = ::dlopen(FdPath(file.fd()).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return Error::Win(kWinModuleNotFound,
                      "program module: load " + shown.native() + ": " + DlError());
  }
  return ProgramModule(handle);
}

Result<ProgramModule> ProgramModule::LoadSystemLibrary(std::string_view file_name) {
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find('/') != std::string_view::npos) {
    return Error::Win(win::kErrorInvalidParameter,
                      "system library: not a file name: " + std::string(file_name));
  }
  // A bare name: the loader searches as it does for the libraries the program is linked with.
  const std::string name(file_name);
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return Error::Win(kWinModuleNotFound, "system library: load " + name + ": " + DlError());
  }
  return ProgramModule(handle);
}

std::vector<std::string> ProgramModule::LoadedFiles() {
  std::vector<std::string> files;
  // The loader's own list, in load order; the program's entry has no name.
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
          static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        }
        // A nonzero value would end the walk at this entry.
        return 0;
      },
      &files);
  return files;
}

Result<void*> ProgramModule::Function(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    return Error::Win(kWinProcNotFound, std::string("program module: no function ") + name);
  }
  return address;
}

}  // namespace vantora::platform
