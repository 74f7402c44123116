// The Windows error codes every port reports, named once (Win32 codes, Winsock codes and
// HRESULTs), and the one translation of errno values into them, so that callers on every
// platform branch on the same numbers.
#pragma once

#include <cstdint>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::win {

// Win32 system error codes.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorBadEnvironment = 10;
inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorWriteProtect = 19;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorLockViolation = 33;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorBadExeFormat = 193;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorPipeBusy = 231;
inline constexpr uint32_t kErrorNoData = 232;
inline constexpr uint32_t kErrorPipeNotConnected = 233;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorDirectory = 267;
inline constexpr uint32_t kErrorDeletePending = 303;  // the object is already being deleted
inline constexpr uint32_t kErrorPipeConnected = 535;
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kErrorNoToken = 1008;
inline constexpr uint32_t kErrorRegistryCorrupt = 1015;
inline constexpr uint32_t kErrorKeyDeleted = 1018;
inline constexpr uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;
inline constexpr uint32_t kErrorProcessAborted = 1067;
inline constexpr uint32_t kErrorIoDevice = 1117;
inline constexpr uint32_t kErrorNotFound = 1168;  // a route, address or interface entry is gone
inline constexpr uint32_t kErrorNoSuchLogonSession = 1312;
inline constexpr uint32_t kErrorPrivilegeNotHeld = 1314;
inline constexpr uint32_t kErrorNoneMapped = 1332;
inline constexpr uint32_t kErrorInvalidSid = 1337;
inline constexpr uint32_t kErrorInternalError = 1359;
inline constexpr uint32_t kErrorNoSystemResources = 1450;
inline constexpr uint32_t kErrorTimeout = 1460;
inline constexpr uint32_t kErrorUnsupportedType = 1630;
inline constexpr uint32_t kErrorInvalidCommandLine = 1639;
inline constexpr uint32_t kErrorCantAccessFile = 1920;  // also: a link where none may be followed
inline constexpr uint32_t kErrorCantResolveFilename = 1921;
inline constexpr uint32_t kErrorObjectAlreadyExists = 5010;  // e.g. a duplicate route
inline constexpr uint32_t kErrorEvtInvalidQuery = 15001;
inline constexpr uint32_t kErrorEvtChannelNotFound = 15007;
// SetupAPI: the device instance does not exist (any more).
inline constexpr uint32_t kErrorNoSuchDevinst = 0xE000020B;

// Winsock codes.
inline constexpr uint32_t kWsaMessageSize = 10040;          // WSAEMSGSIZE
inline constexpr uint32_t kWsaInvalidArgument = 10022;      // WSAEINVAL
inline constexpr uint32_t kWsaAddressInUse = 10048;         // WSAEADDRINUSE
inline constexpr uint32_t kWsaAddressNotAvailable = 10049;  // WSAEADDRNOTAVAIL
inline constexpr uint32_t kWsaNetworkUnreachable = 10051;   // WSAENETUNREACH
inline constexpr uint32_t kWsaConnectionAborted = 10053;    // WSAECONNABORTED
inline constexpr uint32_t kWsaConnectionReset = 10054;      // WSAECONNRESET
inline constexpr uint32_t kWsaTimedOut = 10060;             // WSAETIMEDOUT
inline constexpr uint32_t kWsaConnectionRefused = 10061;    // WSAECONNREFUSED
inline constexpr uint32_t kWsaHostUnreachable = 10065;      // WSAEHOSTUNREACH
inline constexpr uint32_t kWsaHostNotFound = 11001;         // WSAHOST_NOT_FOUND
inline constexpr uint32_t kWsaTryAgain = 11002;             // WSATRY_AGAIN
inline constexpr uint32_t kWsaNoRecovery = 11003;           // WSANO_RECOVERY
inline constexpr uint32_t kWsaNoData = 11004;               // WSANO_DATA

// HRESULTs.
inline constexpr uint32_t kNteBadKeyState = 0x8009000B;      // NTE_BAD_KEY_STATE
inline constexpr uint32_t kTrustENoSignerCert = 0x80096002;  // TRUST_E_NO_SIGNER_CERT
inline constexpr uint32_t kTrustEBadDigest = 0x80096010;     // TRUST_E_BAD_DIGEST
inline constexpr uint32_t kTrustENoSignature = 0x800B0100;   // TRUST_E_NOSIGNATURE
inline constexpr uint32_t kCertEExpired = 0x800B0101;        // CERT_E_EXPIRED (or not yet valid)
inline constexpr uint32_t kCertEUntrustedRoot = 0x800B0109;  // CERT_E_UNTRUSTEDROOT
inline constexpr uint32_t kCertEChaining = 0x800B010A;       // CERT_E_CHAINING
inline constexpr uint32_t kCertECnNoMatch = 0x800B010F;      // CERT_E_CN_NO_MATCH

// Bit 29 marks an application-defined code: an errno without a Windows counterpart is reported
// as this bit plus the errno, so no information is lost and no real code is imitated.
inline constexpr uint32_t kErrnoBase = 0x20000000;

// Which "exists" code EEXIST becomes: 80 for exclusive creation of a file, 183 for a link, a
// no-replace move, a folder or any other named object.
enum class ExistsCode : uint32_t {
  kFileExists = kErrorFileExists,
  kAlreadyExists = kErrorAlreadyExists
};

// ENOENT 2, ENOTDIR 3, EMFILE/ENFILE 4, EACCES/EPERM/EISDIR 5, EBADF 6, ENOMEM 8, E2BIG 10,
// EXDEV 17, EROFS 19, EBUSY/ETXTBSY 32, EEXIST 80 or 183, EINVAL/ESRCH 87, EPIPE 109,
// ENOSPC/EDQUOT 112, ENOTEMPTY 145, ENOEXEC 193, ENAMETOOLONG 206, EIO 1117, EAGAIN 1450,
// ELOOP (a refused link) 1920; anything else kErrnoBase plus the errno.
uint32_t CodeFromErrno(int err, ExistsCode exists = ExistsCode::kFileExists);

// The Winsock code of a socket call's errno (WSAEINVAL for anything without a counterpart).
uint32_t SocketCodeFromErrno(int err);

// "<what>: <errno text>" carrying the translated code (EEXIST as 183).
Error ErrnoError(int err, std::string_view what);

}  // namespace vantora::win
