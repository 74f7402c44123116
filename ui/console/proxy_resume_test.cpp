/*
 * Tests the resume handle's JSON form and the store behind it at three levels. The first tests
 * convert handles in memory, the next drive the real core program against a temporary roaming
 * folder, and the last replace that program with a shell script that prints a prepared reply. The
 * script makes it possible to try contradictory, oversized and broken replies. Each level checks
 * the exact error code where a failure is expected, since callers choose their reaction by it.
 */
#include "ui/console/proxy_resume.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/console/console_test_support.h"
#include "testing/console/tracked_doubles.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/scoped_env.h"

namespace vantora::ui::console {
namespace {

using nlohmann::json;
using testing::Await;
using vantora::testing::ScopedEnv;

using testing::kKey;
using testing::kOperation;
constexpr const char* kEpoch = testing::kEpochA;

// Compares whole strings, so a change of member order fails the test, as does an operationId
// written as null instead of being left out.
TEST(ProxyResumeHandleTest, JsonFormPutsTheOperationLastOrLeavesItOut) {
  EXPECT_EQ((ProxyResumeHandle{kEpoch, kKey, std::nullopt}.ToJson()),
            std::string(R"({"schema":1,"scope":"proxy_resume_handle","hostEpoch":")") + kEpoch +
                R"(","requestKey":")" + kKey + R"("})");
  EXPECT_EQ((ProxyResumeHandle{kEpoch, kKey, kOperation}.ToJson()),
            std::string(R"({"schema":1,"scope":"proxy_resume_handle","hostEpoch":")") + kEpoch +
                R"(","requestKey":")" + kKey + R"(","operationId":")" + kOperation + R"("})");
}

TEST(ProxyResumeHandleTest, StrictReader) {
  // The smallest valid handle; each case below changes or adds one member, so a refusal can be
  // traced to that member.
  const json handle = {{"schema", 1}, {"scope", "proxy_resume_handle"},
                       {"hostEpoch", kEpoch}, {"requestKey", kKey}};
  struct Case {
    const char* name;
    json value;
    bool valid;
  };
  // The ids are tried with uppercase letters and with 31 characters, and a null operationId must
  // fail although a missing one passes.
  const std::vector<Case> cases = {
      {"plain", handle, true},
      {"with operation", testing::With(handle, {{"operationId", kOperation}}), true},
      {"another key", testing::With(handle, {{"note", "x"}}), false},
      {"null operation", testing::With(handle, {{"operationId", nullptr}}), false},
      {"uppercase operation", testing::With(handle, {{"operationId", std::string(32, 'A')}}),
       false},
      {"short key", testing::With(handle, {{"requestKey", std::string(31, 'a')}}), false},
      {"schema 2", testing::With(handle, {{"schema", 2}}), false},
      {"other scope", testing::With(handle, {{"scope", "proxy_resume"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome<ProxyResumeHandle> parsed = ParseProxyResumeHandle(c.value);
    EXPECT_EQ(parsed.has_value(), c.valid);
    // error() may be read only when there is no value, so the code is checked just for the refused
    // cases.
    if (!c.valid) {
      EXPECT_EQ(parsed.error().code, "invalid_resume_handle");
    }
  }
}

// The real core program keeps the slot in the user's roaming folder of a private machine.
class ResumeStoreTest : public ::testing::Test {
 protected:
  platform::testing::ScopedMachineRoot machine_;
  // Declared before appdata_, whose initializer uses this folder's path; members are initialized
  // in the order of declaration.
  fs::TestTempDir temp_;
  ScopedEnv appdata_{"APPDATA", (temp_.path() / "Roaming").string()};
  NativeProxyResumePersistence store_{VANTORA_CORE_BINARY};

  // Reads the slot and reports a failed load as a test failure. The result is then nullopt, the
  // same as for an empty slot, so the recorded failure is what tells the two apart.
  std::optional<ProxyResumeHandle> Loaded() {
    Outcome<std::optional<ProxyResumeHandle>> loaded = Await(store_.load());
    // The message is evaluated only when the expectation fails, which is the one case in which
    // error() may be read.
    EXPECT_TRUE(loaded) << loaded.error().code;
    return loaded ? *loaded : std::nullopt;
  }
};

TEST_F(ResumeStoreTest, SaveLoadAndClearThroughTheCoreProgram) {
  EXPECT_EQ(Loaded(), std::nullopt);
  const ProxyResumeHandle pending{kEpoch, kKey, std::nullopt};
  const ProxyResumeHandle known{kEpoch, kKey, kOperation};
  ASSERT_TRUE(Await(store_.save(pending)));
  EXPECT_EQ(Loaded(), pending);
  // The second save replaces the first record without a clear in between, as happens once the
  // operation's id is known.
  ASSERT_TRUE(Await(store_.save(known)));
  EXPECT_EQ(Loaded(), known);
  // Clearing another record leaves the slot alone; the store refuses it.
  Outcome<void> other = Await(store_.clear(pending));
  // The two records differ only in operationId, so the store compares the whole handle and not
  // just the request key.
  EXPECT_FALSE(other);
  EXPECT_EQ(Loaded(), known);
  ASSERT_TRUE(Await(store_.clear(known)));
  EXPECT_EQ(Loaded(), std::nullopt);
}

TEST_F(ResumeStoreTest, InvalidHandleIsRefusedBeforeAnyChild) {
  // The path is absolute, so it passes the first check and can fail only when the child is
  // started.
  NativeProxyResumePersistence missing(temp_.path() / "no-such-core");
  // The key has 31 characters. If a child had been tried, the code would be
  // "resume_store_unavailable", as in the last line of this test.
  Outcome<void> saved = Await(missing.save({kEpoch, std::string(31, 'a'), std::nullopt}));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "invalid_resume_handle");
  NativeProxyResumePersistence relative("vantora-core");
  // Here the path check fails before the missing program can matter.
  EXPECT_EQ(Await(relative.load()).error().code, "resume_protection_unavailable");
  EXPECT_EQ(Await(missing.load()).error().code, "resume_store_unavailable");
}

// A stand-in program that prints the file `reply` beside it and exits with the code in `exit`.
class ResumeReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::TestTempDir::Write(program(), "#!/bin/sh\n/bin/cat \"${0%/*}/reply\"\nread code < \"${0%/*}/exit\"\nexit $code\n");
    // Without the execute permission the child could not be started.
    std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
  }
  std::filesystem::path program() const { return temp_ / "core"; }
  // Writes both files anew for each case, so nothing is left over from the one before.
  Outcome<std::optional<ProxyResumeHandle>> Load(const std::string& reply, int exit_code) {
    fs::TestTempDir::Write(temp_ / "reply", reply);
    fs::TestTempDir::Write(temp_ / "exit", std::to_string(exit_code) + "\n");
    NativeProxyResumePersistence store(program());
    return Await(store.load());
  }

  fs::TestTempDir temp_;
};

TEST_F(ResumeReplyTest, ReportsOfTheStore) {
  const json ok = {{"schema", 1}, {"scope", "proxy_resume_storage"}, {"ok", true}};
  const json handle = {{"schema", 1}, {"scope", "proxy_resume_handle"},
                       {"hostEpoch", kEpoch}, {"requestKey", kKey}};
  // The spaces go in before the closing brace, where JSON ignores them. The reply is 69 bytes
  // long, so 8123 spaces bring it to exactly 8192, the largest size accepted.
  std::string padded = testing::With(ok, {{"present", false}}).dump();
  padded.insert(padded.size() - 1, std::string(8192 - padded.size(), ' '));
  struct Case {
    const char* name;
    std::string reply;
    int exit_code;
    std::optional<std::string> failure;
  };
  // The 8193-byte row ends in one more space and would still be valid JSON, so it is the size
  // alone that fails it. The row with exit code 1 carries a reply that is accepted with exit code
  // 0.
  const std::vector<Case> cases = {
      {"absent", testing::With(ok, {{"present", false}}).dump(), 0, std::nullopt},
      {"8192 bytes", padded, 0, std::nullopt},
      {"8193 bytes", padded + " ", 0, "invalid_resume_report"},
      {"present", testing::With(ok, {{"present", true}, {"handle", handle}}).dump(), 0,
       std::nullopt},
      {"absent with a handle", testing::With(ok, {{"present", false}, {"handle", handle}}).dump(),
       0, "invalid_resume_report"},
      {"present, handle broken",
       testing::With(ok, {{"present", true}, {"handle", testing::With(handle, {{"x", 1}})}}).dump(),
       0, "invalid_resume_handle"},
      {"ok with exit 1", testing::With(ok, {{"present", false}}).dump(), 1,
       "resume_store_unconfirmed"},
      {"not ok", testing::With(ok, {{"ok", false}}).dump(), 1, "resume_store_unconfirmed"},
      {"other scope", testing::With(ok, {{"scope", "x"}, {"present", false}}).dump(), 0,
       "resume_store_unconfirmed"},
      {"not JSON", "{", 0, "resume_store_unconfirmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome<std::optional<ProxyResumeHandle>> loaded = Load(c.reply, c.exit_code);
    if (c.failure) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().code, *c.failure);
    } else {
      EXPECT_TRUE(loaded) << loaded.error().code;
    }
  }
}

}  // namespace
}  // namespace vantora::ui::console
