/*
 * Translates errno values into Windows codes through two switch tables, one for general system
 * calls and one for socket calls. ErrnoError builds on the first and adds the errno's message to
 * the caller's words. Several errnos share a code, so the original value cannot always be
 * recovered from the result.
 */
#include "client/runtime/internal/errors/win_codes.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace vantora::win {

uint32_t CodeFromErrno(int err, ExistsCode exists) {
  switch (err) {
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case E2BIG:
      return kErrorBadEnvironment;
    case EXDEV:
      return kErrorNotSameDevice;
    case EROFS:
      return kErrorWriteProtect;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case EEXIST:
      // The enumerators have the Windows codes as their values, so the cast gives 80 or 183
      // directly.
      return static_cast<uint32_t>(exists);
    case EINVAL:
    case ESRCH:  // no such process: what Windows says of a bad process id
      return kErrorInvalidParameter;
    case EPIPE:
      return kErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case ENOEXEC:
      return kErrorBadExeFormat;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case EIO:
      return kErrorIoDevice;
    case EAGAIN:
      return kErrorNoSystemResources;
    case ELOOP:
      return kErrorCantAccessFile;
    default:
      // Errno 71, for instance, becomes 0x20000047; clearing the bit gives the errno back.
      return kErrnoBase | static_cast<uint32_t>(err);
  }
}

uint32_t SocketCodeFromErrno(int err) {
  switch (err) {
    case ECONNREFUSED:
      return kWsaConnectionRefused;
    case ETIMEDOUT:
      return kWsaTimedOut;
    case ECONNRESET:
      return kWsaConnectionReset;
    case ECONNABORTED:
      return kWsaConnectionAborted;
    case ENETUNREACH:
      return kWsaNetworkUnreachable;
    case EHOSTUNREACH:
      return kWsaHostUnreachable;
    case EADDRINUSE:
      return kWsaAddressInUse;
    case EMSGSIZE:
      return kWsaMessageSize;
    default:
      // Unlike the table above, this fallback drops the errno: unlisted values all become 10022.
      return kWsaInvalidArgument;
  }
}

Error ErrnoError(int err, std::string_view what) {
  std::string text(what);
  text.append(": ").append(std::generic_category().message(err));
  // The default argument would report EEXIST as 80, hence the explicit choice.
  return Error::Win(CodeFromErrno(err, ExistsCode::kAlreadyExists), std::move(text));
}

}  // namespace vantora::win
