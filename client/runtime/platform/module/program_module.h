// Code that the program loads on demand from its own folder: a DLL beside the executable on
// Windows, a shared object here. Loading it by handle keeps a file planted or swapped in that
// folder by another account out of the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

// ERROR_MOD_NOT_FOUND and ERROR_PROC_NOT_FOUND.
inline constexpr uint32_t kWinModuleNotFound = 126;
inline constexpr uint32_t kWinProcNotFound = 127;

// A loaded module. It stays loaded for the rest of the process: its code may still run on other
// threads, and its static objects are destroyed at exit, when its caller has long returned.
class ProgramModule {
 public:
  // Loads the module `base_name` (a name, not a path; the platform's suffix is added: ".so"
  // here, ".dll" on Windows) from the running program's folder. The file is opened without
  // following links and must be a regular file owned by root or by the owner of the running
  // program, writable by nobody else; what is loaded is that open file. 87 for a name that is a
  // path, 2 when the file is missing, 1920 for a link, 5 when it fails the owner and write
  // checks, 126 when it does not load.
  static Result<ProgramModule> LoadBesideProgram(std::string_view base_name);

  // Loads the system's library `file_name` (a file name with the platform's suffix, not a path)
  // where the system finds the libraries a program is linked with. 87 for a name that is a path,
  // 126 when it does not load.
  static Result<ProgramModule> LoadSystemLibrary(std::string_view file_name);

  // The files of the shared objects the process has loaded by now, in the order they were loaded:
  // the libraries the program is linked with, then those loaded since (plugins and modules
  // included). The program's own file is not among them.
  static std::vector<std::string> LoadedFiles();

  // The address of the exported function `name`; 127 when the module exports none.
  Result<void*> Function(const char* name) const;

 private:
  explicit ProgramModule(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace vantora::platform
