// Errors of file operations: the failing operation and path with the errno translated into its
// Windows code (internal/errors/win_codes.h), and the questions callers ask of them.
#pragma once

#include <filesystem>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::fs {

// "<op> <path>: <errno text>" carrying the translated Windows code.
Error ErrnoError(int err, std::string_view op, const std::filesystem::path& path,
                 win::ExistsCode exists = win::ExistsCode::kFileExists);
// "<op> <from> <to>: <errno text>" for two-path operations (rename, link).
Error ErrnoError2(int err, std::string_view op, const std::filesystem::path& from,
                  const std::filesystem::path& to,
                  win::ExistsCode exists = win::ExistsCode::kAlreadyExists);

// Not found: code 2 or 3 anywhere in the chain.
bool IsNotFound(const Error& err);
// Exists: code 80 or 183 anywhere in the chain.
bool IsAlreadyExists(const Error& err);

}  // namespace vantora::fs
