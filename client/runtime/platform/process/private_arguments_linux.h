// How a child's arguments travel privately on Linux (SpawnOptions::private_arguments): the whole
// argument list, each argument followed by a NUL byte, in a memory file sealed against every
// change; the child inherits its descriptor, and its readable command line is argv[0] and
// kPrivateArgumentsNote followed by that descriptor's number in decimal.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"

namespace vantora::platform::process_internal {

inline constexpr std::string_view kPrivateArgumentsNote = "--private-arguments-fd=";
// The most an argument list may take (the system's own limit for a command line is lower).
inline constexpr size_t kMaxPrivateArgumentBytes = 1 << 20;

// The sealed file holding `args` (close-on-exec, positioned at its start). 87 for an argument
// holding a NUL byte or a list over kMaxPrivateArgumentBytes.
Result<FileHandle> PrivateArgumentsFile(std::span<const std::string> args);

}  // namespace vantora::platform::process_internal
