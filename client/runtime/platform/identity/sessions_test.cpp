/*
 * Checks how a pid is resolved to a session number and a session to its user, both through the
 * sessions table. The tests write entries through the setters, or put raw content at
 * SessionsTablePath(), and then read back through PidSessionId and SessionUserSid. The fixture
 * holds a temporary machine root, and gtest builds a new fixture for each test, so entries do not
 * carry over from one test to the next.
 */
#include "client/runtime/platform/identity/sessions.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/machine/owner.h"
#include "client/runtime/platform/machine/store.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::platform {
namespace {

// The leading :: is needed because plain testing in this namespace means the project's own
// helpers, not gtest.
class SessionsTest : public ::testing::Test {
 protected:
  testing::ScopedMachineRoot root_;
};

TEST_F(SessionsTest, DefaultRuleRootInSessionZeroUsersInSessionOne) {
  VANTORA_REQUIRE_ROOT();
  EXPECT_EQ(PidSessionId(getpid()).value(), 0u);
  Result<testing::Account> other = testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  // The lambda runs in a forked child, where a failed gtest check would not reach this process, so
  // the verdict travels as the exit status. There getpid() is the child's own pid.
  int rc = testing::RunAs(*other, [] {
    Result<uint32_t> session = PidSessionId(getpid());
    return session && *session == 1 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(SessionsTest, ProcessEntryBeatsUserEntryBeatsDefault) {
  ASSERT_TRUE(SetUserSession(LocalSystemSid(), 3));
  EXPECT_EQ(PidSessionId(getpid()).value(), 3u);
  // The user entry 3 is still in the table, so reading 5 shows that the process entry outranks it.
  ASSERT_TRUE(SetPidSession(getpid(), 5));
  EXPECT_EQ(PidSessionId(getpid()).value(), 5u);
  ASSERT_TRUE(SetPidSession(getpid(), 6));  // replaces, does not add
  EXPECT_EQ(PidSessionId(getpid()).value(), 6u);
  // PidSessionId alone could not tell a replaced entry from a second one, so the stored array is
  // counted.
  nlohmann::json table = ReadTable(SessionsTablePath()).value();
  EXPECT_EQ(table["processes"].size(), 1u);
}

TEST_F(SessionsTest, EntryOfAnEarlierProcessWithTheSamePidIsIgnored) {
  ProcessStamp stale = SelfStamp();
  // Same pid but another start time, so the stamp no longer describes this process and session 7
  // must not be used.
  stale.start_ticks += 1;
  nlohmann::json table = {
      {"processes", nlohmann::json::array({{{"owner", OwnerJson(stale)}, {"session", 7}}})}};
  ASSERT_TRUE(WriteTable(SessionsTablePath(), table));
  EXPECT_EQ(PidSessionId(getpid()).value(), 0u);
}

TEST_F(SessionsTest, UnknownProcessIsInvalidParameter) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped, an exited child remains as a zombie with its pid still taken.
  waitpid(child, nullptr, 0);
  for (pid_t pid : {pid_t{-1}, pid_t{0}, child}) {
    Result<uint32_t> session = PidSessionId(pid);
    ASSERT_FALSE(session) << pid;
    EXPECT_TRUE(session.error().HasWinCode(win::kErrorInvalidParameter)) << pid;
  }
  EXPECT_TRUE(SetPidSession(child, 2).error().HasWinCode(win::kErrorInvalidParameter));
}

TEST_F(SessionsTest, SessionUser) {
  Result<Sid> none = SessionUserSid(1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().HasWinCode(win::kErrorFileNotFound));

  const Sid user = SidForUid(1000);
  ASSERT_TRUE(SetSessionUser(1, user));
  EXPECT_EQ(SessionUserSid(1).value(), user);
  // The entry for session 1 must not answer for session 0.
  EXPECT_TRUE(SessionUserSid(0).error().HasWinCode(win::kErrorFileNotFound));
  ASSERT_TRUE(ClearSessionUser(1));
  EXPECT_TRUE(SessionUserSid(1).error().HasWinCode(win::kErrorFileNotFound));
}

TEST_F(SessionsTest, DamagedTableIsAnErrorNotTheDefault) {
  // Raw text is written because the last case is not JSON at all, so it could not be passed as a
  // JSON value. Each write replaces the previous damage.
  ASSERT_TRUE(WriteMachineFile(SessionsTablePath(), R"({"sessions": {"1": "S-1-5-x"}})"));
  EXPECT_TRUE(SessionUserSid(1).error().HasWinCode(win::kErrorInvalidSid));
  ASSERT_TRUE(WriteMachineFile(SessionsTablePath(), R"({"users": {"0": "zero"}})"));
  EXPECT_TRUE(PidSessionId(getpid()).error().Is(kMachineTableInvalid));
  ASSERT_TRUE(WriteMachineFile(SessionsTablePath(), "[]"));
  EXPECT_TRUE(PidSessionId(getpid()).error().Is(kMachineTableInvalid));
  ASSERT_TRUE(WriteMachineFile(SessionsTablePath(), "{"));
  EXPECT_FALSE(PidSessionId(getpid()));
}

}  // namespace
}  // namespace vantora::platform
