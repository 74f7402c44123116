/*
 * Tests the stat parser on fixed lines, good and malformed, and the reader on live processes. The
 * live test compares with what the system calls report for this process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "client/runtime/platform/process/proc_stat_linux.h"

namespace vantora::platform {
namespace {

TEST(ProcStatTest, ParsesFieldsAfterTheLastParenthesis) {
  // The name holds spaces and a ')': fields are counted from the last one.
  std::string line =
      "4242 (a b) c) x) S 17 4240 4200 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 3 0 987654321 1000 "
      "200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  ProcStat st;
  ASSERT_TRUE(ParseProcStat(line, &st));
  EXPECT_EQ(st.pid, 4242);
  EXPECT_STREQ(st.comm, "a b) c) x");
  EXPECT_EQ(st.state, 'S');
  EXPECT_EQ(st.ppid, 17);
  EXPECT_EQ(st.pgrp, 4240);
  EXPECT_EQ(st.session, 4200);
  // The 20th field after the last ')', which is field 22 because counting starts at 3.
  EXPECT_EQ(st.start_ticks, 987654321u);
  EXPECT_FALSE(st.Exited());
}

TEST(ProcStatTest, RefusesMalformedText) {
  // In order: empty text, no ')', no '(', no pid, a line ending at field 21, and a parent id that
  // is not a number.
  for (const char* text : {"", "12 (x S 1 2 3", "12 x) S 1 2 3", "(x) S 1 2 3",
                           "12 (x) S 1 2 3 0 -1 0 0 0 0 0 0 0 0 0 0 0 0 0",  // no field 22
                           "12 (x) S one 2 3 0 -1 0 0 0 0 0 0 0 0 0 0 0 0 0 7"}) {
    ProcStat st;
    EXPECT_FALSE(ParseProcStat(text, &st)) << text;
  }
}

TEST(ProcStatTest, ReadsThisProcessAndReportsAMissingOne) {
  ProcStat st;
  ASSERT_EQ(ReadProcStat(::getpid(), &st), 0);
  EXPECT_EQ(st.pid, ::getpid());
  EXPECT_EQ(st.ppid, ::getppid());
  EXPECT_EQ(st.pgrp, ::getpgrp());
  EXPECT_GT(st.start_ticks, 0u);
  EXPECT_NE(ReadProcStat(0, &st), 0);
  // Far above the highest pid Linux hands out, so no process can have it.
  EXPECT_EQ(ReadProcStat(0x7ffffff0, &st), ENOENT);
}

}  // namespace
}  // namespace vantora::platform
