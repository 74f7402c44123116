/*
 * Pins both errno translations row by row, and the text and code of ErrnoError. The tables feed
 * each row to the function under test and compare the result with a fixed number.
 */
#include "client/runtime/internal/errors/win_codes.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantora::win {
namespace {

// The numbers are what Windows reports: callers and peers compare them, so they are pinned here.
TEST(WinCodesTest, ErrnoTranslation) {
  // Expected codes are literals rather than the named constants, so a changed constant fails here
  // too. EEXIST has two rows because its code depends on the second argument; the EPROTO row
  // covers the fallback that keeps the errno.
  struct Case {
    int err;
    ExistsCode exists;
    uint32_t code;
  } cases[] = {
      {ENOENT, ExistsCode::kFileExists, 2},
      {ENOTDIR, ExistsCode::kFileExists, 3},
      {EMFILE, ExistsCode::kFileExists, 4},
      {EACCES, ExistsCode::kFileExists, 5},
      {EPERM, ExistsCode::kFileExists, 5},
      {EISDIR, ExistsCode::kFileExists, 5},
      {EBADF, ExistsCode::kFileExists, 6},
      {E2BIG, ExistsCode::kFileExists, 10},
      {EBUSY, ExistsCode::kFileExists, 32},
      {ETXTBSY, ExistsCode::kFileExists, 32},
      {EEXIST, ExistsCode::kFileExists, 80},
      {EEXIST, ExistsCode::kAlreadyExists, 183},
      {EINVAL, ExistsCode::kFileExists, 87},
      {ESRCH, ExistsCode::kFileExists, 87},
      {EPIPE, ExistsCode::kFileExists, 109},
      {ENOSPC, ExistsCode::kFileExists, 112},
      {ENOEXEC, ExistsCode::kFileExists, 193},
      {ENAMETOOLONG, ExistsCode::kFileExists, 206},
      {EAGAIN, ExistsCode::kFileExists, 1450},
      {ELOOP, ExistsCode::kFileExists, 1920},
      {EPROTO, ExistsCode::kFileExists, 0x20000000u | EPROTO},
  };
  // Streaming the errno tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(CodeFromErrno(c.err, c.exists), c.code) << c.err;
}

TEST(WinCodesTest, SocketTranslation) {
  // EPROTO covers the unlisted values, which become 10022.
  struct Case {
    int err;
    uint32_t code;
  } cases[] = {
      {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},    {ECONNRESET, 10054}, {ECONNABORTED, 10053},
      {ENETUNREACH, 10051},  {EHOSTUNREACH, 10065}, {EADDRINUSE, 10048}, {EPROTO, 10022},
  };
  for (const auto& c : cases) EXPECT_EQ(SocketCodeFromErrno(c.err), c.code) << c.err;
}

TEST(WinCodesTest, ErrnoErrorNamesTheCallAndReportsExistingObjectsAs183) {
  Error e = ErrnoError(EEXIST, "create job");
  // The part after the colon is the C library's wording for EEXIST.
  EXPECT_EQ(e.Text(), "create job: File exists");
  EXPECT_EQ(e.WinCode(), kErrorAlreadyExists);
}

}  // namespace
}  // namespace vantora::win
