/*
 * Pins the exact error texts and the Windows codes that ENOENT and EEXIST turn into.
 */
#include "client/runtime/internal/fs/win_codes.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::fs {
namespace {

TEST(WinCodesTest, ErrorTextsNameTheOperationAndPaths) {
  Error one = ErrnoError(ENOENT, "open", "/a/b");
  EXPECT_EQ(one.Text(), "open /a/b: No such file or directory");
  EXPECT_TRUE(IsNotFound(one));
  Error two = ErrnoError2(EEXIST, "link", "/a/t", "/a/j");
  EXPECT_EQ(two.Text(), "link /a/t /a/j: File exists");
  EXPECT_TRUE(IsAlreadyExists(two));
  // The same EEXIST gives a different code here than in the one-path check below, because the
  // defaults differ.
  EXPECT_TRUE(two.HasWinCode(win::kErrorAlreadyExists));
  // The predicate has to find the code through a wrapping error too.
  EXPECT_TRUE(IsNotFound(Error::Wrap("x: ", one)));
  // A file created exclusively reports 80 unless the caller asks for 183.
  EXPECT_TRUE(ErrnoError(EEXIST, "create", "/a/c").HasWinCode(win::kErrorFileExists));
}

}  // namespace
}  // namespace vantora::fs
