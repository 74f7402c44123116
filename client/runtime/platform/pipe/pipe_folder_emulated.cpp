// Where the pipe name space lives on Linux: a folder of the emulated machine.
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/pipe/pipe_folder_linux.h"
#include "client/runtime/platform/pipe/pipe_name.h"

namespace vantora::platform {

std::filesystem::path PipeFolder() { return MachinePath("pipes"); }

namespace pipe_internal {

Status MakePipeFolder() { return EnsureMachineRoot(); }

}  // namespace pipe_internal
}  // namespace vantora::platform
