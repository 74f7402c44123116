// Local pipe names ("\\.\pipe\<name>"): validation and the file name a pipe's endpoint has in
// the machine's pipe folder. Names compare case-insensitively, as on Windows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

inline constexpr std::string_view kPipeNamePrefix = R"(\\.\pipe\)";
// The longest name after the prefix that Windows accepts.
inline constexpr size_t kMaxPipeNameLength = 256;

// The file name of the pipe's endpoint: the name in ASCII lower case when it is made only of
// [a-z0-9_-] and at most 64 bytes long, else "~" followed by the SHA-256 (hex) of that lower-case
// name. Either way no character of the name can reach outside the pipe folder, and the two forms
// never collide. Fails with 123 when `pipe_name` lacks the prefix (compared case-insensitively),
// the name is empty or longer than 256 bytes, or it holds a path separator ('\' or '/'), NUL or
// another control character.
Result<std::string> PipeEndpointName(std::string_view pipe_name);

// <machine root>/pipes: the machine's pipe name space, shared by every account.
std::filesystem::path PipeFolder();

}  // namespace vantora::platform
