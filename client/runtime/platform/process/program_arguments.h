// The arguments a program was started with, as the process that created it gave them. A child
// started with SpawnOptions::private_arguments finds its arguments here only, so every program
// that can be started that way reads its arguments through this port.
#pragma once

#include <string>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

// The program's arguments, argv[0] first. Windows: the process's own command line
// (GetCommandLineW, split by the system's rules), which other accounts cannot read where the
// process's descriptor keeps it from them; `argc` and `argv` are not needed there. Linux: `argv`
// as given, unless it is the note a private start leaves where every account can read it
// (argv[0] and the descriptor of a sealed memory file); the arguments are then read from that
// file, which is closed, and later calls give the same arguments. 87 when the note names no
// sealed memory file or the file does not hold an argument list.
Result<std::vector<std::string>> ProgramArguments(int argc, const char* const* argv);

}  // namespace vantora::platform
