#include "client/runtime/internal/fs/win_codes.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace vantora::fs {

uint32_t WinCodeFromErrno(int err, ExistsCode exists) {
  switch (err) {
    case ENOENT:
      return kWinFileNotFound;
    case ENOTDIR:
      return kWinPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kWinAccessDenied;
    case EBUSY:
    case ETXTBSY:
      return kWinSharingViolation;
    case EEXIST:
      return static_cast<uint32_t>(exists);
    case EINVAL:
      return kWinInvalidParameter;
    case EBADF:
      return 6;  // ERROR_INVALID_HANDLE
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EMFILE:
    case ENFILE:
      return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EXDEV:
      return 17;  // ERROR_NOT_SAME_DEVICE
    case EROFS:
      return 19;  // ERROR_WRITE_PROTECT
    case ENOSPC:
    case EDQUOT:
      return 112;  // ERROR_DISK_FULL
    case ENOTEMPTY:
      return 145;  // ERROR_DIR_NOT_EMPTY
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EIO:
      return 1117;  // ERROR_IO_DEVICE
    case ELOOP:
      return 1920;  // ERROR_CANT_ACCESS_FILE: a link where none may be followed
    default:
      return kWinErrnoBase | static_cast<uint32_t>(err);
  }
}

Error ErrnoError(int err, std::string_view op, const std::filesystem::path& path,
                 ExistsCode exists) {
  std::string text(op);
  text.append(" ").append(path.native()).append(": ").append(std::generic_category().message(err));
  return Error::Win(WinCodeFromErrno(err, exists), std::move(text));
}

Error ErrnoError2(int err, std::string_view op, const std::filesystem::path& from,
                  const std::filesystem::path& to, ExistsCode exists) {
  std::string text(op);
  text.append(" ")
      .append(from.native())
      .append(" ")
      .append(to.native())
      .append(": ")
      .append(std::generic_category().message(err));
  return Error::Win(WinCodeFromErrno(err, exists), std::move(text));
}

bool IsNotFound(const Error& err) {
  return err.HasWinCode(kWinFileNotFound) || err.HasWinCode(kWinPathNotFound);
}

bool IsAlreadyExists(const Error& err) {
  return err.HasWinCode(kWinFileExists) || err.HasWinCode(kWinAlreadyExists);
}

}  // namespace vantora::fs
