/*
 * Translates errno values for process work, first by a table of its own and then by the file
 * system's translation for the rest.
 */
#include "client/runtime/platform/process/win_errno.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "client/runtime/internal/fs/win_codes.h"

namespace vantora::platform::process_internal {

uint32_t WinCodeFromErrno(int err) {
  switch (err) {
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
      return 3;  // ERROR_PATH_NOT_FOUND
    case EMFILE:
    case ENFILE:
      return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    // ETXTBSY comes from running a program file that is open for writing, hence the sharing code.
    case EBUSY:
    case ETXTBSY:
      return 32;  // ERROR_SHARING_VIOLATION
    case EINVAL:
    case ESRCH:
      return 87;  // ERROR_INVALID_PARAMETER
    case E2BIG:
      return 10;  // ERROR_BAD_ENVIRONMENT
    case EEXIST:
      return 183;  // ERROR_ALREADY_EXISTS
    case ENOEXEC:
      return 193;  // ERROR_BAD_EXE_FORMAT
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EPIPE:
      return 109;  // ERROR_BROKEN_PIPE
    case EAGAIN:
      return 1450;  // ERROR_NO_SYSTEM_RESOURCES
    // EEXIST is answered above, so the ExistsCode passed here does not decide its code.
    default:
      return fs::WinCodeFromErrno(err, fs::ExistsCode::kAlreadyExists);
  }
}

// ENOENT with "spawn" gives code 2 and the text "spawn: " followed by the system's message.
Error ErrnoError(int err, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error::Win(WinCodeFromErrno(err), std::move(text));
}

}  // namespace vantora::platform::process_internal
