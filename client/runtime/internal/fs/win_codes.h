// Windows error codes that file operations report on every platform, and the one translation
// from errno, so callers branch on the same numbers everywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::fs {

inline constexpr uint32_t kWinFileNotFound = 2;
inline constexpr uint32_t kWinPathNotFound = 3;
inline constexpr uint32_t kWinAccessDenied = 5;
inline constexpr uint32_t kWinSharingViolation = 32;
inline constexpr uint32_t kWinFileExists = 80;
inline constexpr uint32_t kWinInvalidParameter = 87;
inline constexpr uint32_t kWinAlreadyExists = 183;

// Bit 29 marks an application-defined code: an errno without a Windows counterpart is reported
// as this bit plus the errno, so no information is lost and no real code is imitated.
inline constexpr uint32_t kWinErrnoBase = 0x20000000;

// Which "exists" code EEXIST becomes: 80 for exclusive creation of a file, 183 for a link, a
// no-replace move or a folder.
enum class ExistsCode : uint32_t {
  kFileExists = kWinFileExists,
  kAlreadyExists = kWinAlreadyExists
};

// ENOENT 2, ENOTDIR 3, EACCES/EPERM/EISDIR 5, EBUSY/ETXTBSY 32, EEXIST 80 or 183, EINVAL 87,
// ENOSPC/EDQUOT 112, ENAMETOOLONG 206, ELOOP (a refused link) 1920, and a few more.
uint32_t WinCodeFromErrno(int err, ExistsCode exists = ExistsCode::kFileExists);

// "<op> <path>: <errno text>" carrying the translated Windows code.
Error ErrnoError(int err, std::string_view op, const std::filesystem::path& path,
                 ExistsCode exists = ExistsCode::kFileExists);
// "<op> <from> <to>: <errno text>" for two-path operations (rename, link).
Error ErrnoError2(int err, std::string_view op, const std::filesystem::path& from,
                  const std::filesystem::path& to, ExistsCode exists = ExistsCode::kAlreadyExists);

// Not found: code 2 or 3 anywhere in the chain.
bool IsNotFound(const Error& err);
// Exists: code 80 or 183 anywhere in the chain.
bool IsAlreadyExists(const Error& err);

}  // namespace vantora::fs
