#include "client/runtime/internal/fs/win_codes.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantora::fs {
namespace {

TEST(WinCodesTest, ErrnoTranslation) {
  struct Case {
    int err;
    ExistsCode exists;
    uint32_t code;
  } cases[] = {
      {ENOENT, ExistsCode::kFileExists, 2},
      {EACCES, ExistsCode::kFileExists, 5},
      {EPERM, ExistsCode::kFileExists, 5},
      {EBUSY, ExistsCode::kFileExists, 32},
      {ETXTBSY, ExistsCode::kFileExists, 32},
      {EEXIST, ExistsCode::kFileExists, 80},
      {EEXIST, ExistsCode::kAlreadyExists, 183},
      {EINVAL, ExistsCode::kFileExists, 87},
      {ELOOP, ExistsCode::kFileExists, 1920},
      {EPROTO, ExistsCode::kFileExists, 0x20000000u | EPROTO},
  };
  for (const auto& c : cases) EXPECT_EQ(WinCodeFromErrno(c.err, c.exists), c.code) << c.err;
}

TEST(WinCodesTest, ErrorTextsNameTheOperationAndPaths) {
  Error one = ErrnoError(ENOENT, "open", "/a/b");
  EXPECT_EQ(one.Text(), "open /a/b: No such file or directory");
  EXPECT_TRUE(IsNotFound(one));
  Error two = ErrnoError2(EEXIST, "link", "/a/t", "/a/j");
  EXPECT_EQ(two.Text(), "link /a/t /a/j: File exists");
  EXPECT_TRUE(IsAlreadyExists(two));
  EXPECT_TRUE(two.HasWinCode(183));
  EXPECT_TRUE(IsNotFound(Error::Wrap("x: ", one)));
}

}  // namespace
}  // namespace vantora::fs
