// The protected child: the installed core started suspended, inside a fresh job that kills it
// when the job's handle closes, with an explicit seven-variable environment and exactly one
// inherited handle, a handle to the parent process, whose value the child receives after
// "--protected-parent-handle". Its arguments (the launch pipe's name among them) reach it
// privately: it reads them through the process port's ProgramArguments, and the command line
// other accounts can read carries none of them. The image is opened without following links,
// hashed and compared with the approved digest before the child exists, and stays open while the
// child lives. Every failure is ErrProtectedChild.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/process/named_job.h"
#include "client/runtime/platform/process/process_query.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/protected/launch_names.h"

namespace vantora::protecteddeploy {

inline constexpr uint64_t kMaxProtectedImageBytes = 128ull << 20;
// The longest command line the child is started with: UTF-16 code units, its terminating zero
// included.
inline constexpr size_t kMaxProtectedCommandLine = 8192;

struct ProtectedChildSpec {
  std::filesystem::path image;
  std::string owner;
  std::vector<std::string> args;
  Bytes32 digest{};
  // Re-proves that the image path is still trusted.
  std::function<Status(const Context&, const std::filesystem::path&)> trust;
};

// The image is an absolute, clean drive path ending in ".exe" (any case) with no quote, line
// break or stream suffix; 1 to 16 arguments of at most 512 bytes, none starting with the parent
// handle flag; a canonical owner SID; a trust callback and a digest that is not all zero.
bool ValidProtectedChildSpec(const ProtectedChildSpec& spec);

// The known folders the child's environment is built from.
struct ProtectedChildFolders {
  std::filesystem::path program_data;
  std::filesystem::path program_files;
  std::filesystem::path windows;
};

// The child's command line as the system receives it: `argv` (the image first) composed by the
// standard quoting rules, in UTF-16. ErrProtectedChild when it is not well-formed UTF-8 or takes
// more than kMaxProtectedCommandLine code units with its terminating zero.
Result<std::u16string> ProtectedChildCommandLine(std::span<const std::string> argv);

// Exactly ALLUSERSPROFILE, ProgramData, ProgramFiles, ProgramW6432, SystemDrive, SystemRoot and
// windir, in that order; each source path must be absolute, clean, not a UNC path and free of
// NUL, CR and LF.
Result<std::vector<std::string>> ProtectedChildEnvironmentEntries(
    const ProtectedChildFolders& folders);

class ProtectedChild {
 public:
  // Creates the child suspended. `program` is the file actually started (on Linux the image as
  // its program; the image path the launch description names is what is proven and hashed).
  static Result<std::unique_ptr<ProtectedChild>> Create(const Context& ctx, ProtectedChildSpec spec,
                                                        const ProtectedChildFolders& folders);

  ~ProtectedChild();

  platform::ProcessId Pid() const;
  // The child is a member of its job.
  Status Member();
  // Lets the child run once; its previous suspend count must have been exactly 1.
  Status Resume(const Context& ctx);
  // Ends everything in the job, once.
  Status Terminate(const Context& ctx);
  // Waits until the child has exited; its exit code.
  Result<int> Wait(const Context& ctx);
  // No process of the job is left running.
  Status Exited(const Context& ctx);
  // The child is in its job and still runs: its image still trusted and the very file opened at
  // creation, and the process the very one started (same id and start time), running the image
  // as the owner.
  Status Live(const Context& ctx);
  // Releases the job and the image once nothing in the job runs; a running child is refused and
  // left intact. A second Close succeeds.
  Status Close(const Context& ctx);

 private:
  Status ImageIdentity();
  Status ProcessIdentity(bool live);
  Status LiveLocked(const Context& ctx);

  std::mutex mu_;
  ProtectedChildSpec spec_;
  platform::FileHandle image_;
  platform::FileInfo image_info_;
  platform::NamedJob job_;
  platform::Child child_;
  bool resume_attempted_ = false;
  bool resumed_ = false;
  bool terminate_attempted_ = false;
  bool close_attempted_ = false;
  bool closed_ = false;
};

// The descriptor of the child's job: owner and group `owner`, one entry granting it everything.
std::string ProtectedChildObjectSddl(std::string_view owner);

}  // namespace vantora::protecteddeploy
