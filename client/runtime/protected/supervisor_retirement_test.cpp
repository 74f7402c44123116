/*
 * Exercises the parent's token witness against real files in a private ProgramData, and the
 * retirement that wraps it against a scripted witness. The fixture plays both sides: Publish
 * writes the token file as the child does, Describe gives the parent an untouched publication of
 * the same path, and Capture turns that into a witness. The retirement tests use no files;
 * authority checks and witness append their names to one list, which the tests compare to prove
 * order and repetition. The last test goes through the product's factory, where capture stops
 * before the child is asked.
 */
#include "client/runtime/protected/supervisor_retirement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/protected/errors.h"
#include "testing/identity/identity_test_support.h"
#include "testing/protected/private_program_data.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

namespace stdfs = std::filesystem;
// 63 characters plus one make the 64 lower-case hexadecimal characters of a launch token. With the
// newline that Make adds, a published file holds 65 bytes, the size that two of the refused cases
// below miss by one.
const std::string kToken = std::string(63, 'c') + "5";

// A data folder in a private ProgramData; the child's publication and the parent's description
// of it are two publications of the same path and token.
class SupervisorWitnessTest : public ::testing::Test {
 protected:
  void SetUp() override { VANTORA_REQUIRE_ROOT(); }
  stdfs::path Data() const { return program_data_.data(); }
  stdfs::path Token() const { return Data() / "host.token"; }
  // Builds a separate publication on each call, because one object publishes at most once and
  // Capture needs an untouched one. A refused description becomes null.
  std::shared_ptr<ProtectedTokenPublication> Describe() {
    auto p = PrepareServiceProtectedToken(Data(), kToken, caller_);
    return p ? std::shared_ptr<ProtectedTokenPublication>(std::move(*p)) : nullptr;
  }
  // The child's side: publishes the token file.
  std::shared_ptr<ProtectedTokenPublication> Publish() {
    auto p = Describe();
    if (!p || !p->Publish(ctx_)) return nullptr;
    return p;
  }
  ProtectedAcquired<ProtectedSupervisorTokenWitness> Capture() {
    return ProtectedSupervisorTokenWitness::Capture(ctx_, Describe());
  }
  // A token file written by hand with `sddl` and `content`.
  void Plant(const std::string& sddl, const std::string& content) {
    // A failed ASSERT here leaves only this helper, not the test that called it.
    Result<platform::FileHandle> h = platform::CreateNewWithSecurity(Token(), sddl);
    ASSERT_TRUE(h);
    ASSERT_TRUE(platform::WriteFile(*h, content));
    ASSERT_TRUE(platform::CloseFile(*h));
  }

  // The child's published file, and the parent's witness of it.
  ProtectedAcquired<ProtectedSupervisorTokenWitness> PublishAndCapture() {
    // Kept in the fixture so that the child's publication stays alive beside the witness and a
    // test can still revoke it.
    child_ = Publish();
    if (!child_) return {nullptr, Error("not published")};
    return Capture();
  }

  platform::testing::ScopedMachineRoot machine_;
  testing::PrivateProgramData program_data_;
  std::shared_ptr<ProtectedTokenPublication> child_;
  // Has to have the form ValidProtectedTokenCaller accepts, otherwise Describe returns null and
  // nothing can be published or captured.
  const std::string caller_ = platform::SidForUid(4242).ToString();
  Context ctx_ = Context::Background();
};

TEST_F(SupervisorWitnessTest, CapturesVerifiesAndRetiresTheChildsFile) {
  auto w = PublishAndCapture();
  ASSERT_TRUE(w.status);
  ASSERT_TRUE(w.value);
  EXPECT_TRUE(w.value->Verify(ctx_));
  EXPECT_TRUE(w.value->Verify(ctx_));
  ASSERT_TRUE(w.value->Retire(ctx_));
  EXPECT_FALSE(stdfs::exists(Token()));
  // The second call finds the work done and succeeds, while Verify must fail because the captured
  // file is gone.
  EXPECT_TRUE(w.value->Retire(ctx_));
  EXPECT_FALSE(w.value->Verify(ctx_));
}

TEST_F(SupervisorWitnessTest, AReplacedFileFailsEveryLaterVerify) {
  auto w = PublishAndCapture();
  ASSERT_TRUE(w.status);
  auto child = child_;
  // The same bytes and descriptor in a new file under the same name.
  ASSERT_TRUE(child->Revoke(ctx_));
  // A second publication is needed since the first has used its only attempt. Path, bytes and
  // descriptor match the captured file, so only the file's identity can tell them apart.
  auto again = Publish();
  ASSERT_TRUE(again);
  EXPECT_FALSE(w.value->Verify(ctx_));
  // Retirement does not delete a file it did not capture.
  EXPECT_FALSE(w.value->Retire(ctx_));
  EXPECT_TRUE(stdfs::exists(Token()));
}

TEST_F(SupervisorWitnessTest, CaptureRefusesAFileThatIsNotTheProtectedOne) {
  // The descriptor a real publication uses; the rows below depart from the protected file in one
  // respect each, so that a refusal points at one check.
  const std::string good = ProtectedTokenSddl(caller_);
  struct Case {
    const char* what;
    std::string sddl;
    std::string content;
    bool second_link;
  };
  // The other token is also 65 bytes, so it passes the size check and fails on content. The added
  // entry makes four where three are required; the inheritable entry keeps three but has a
  // non-zero flag.
  for (const Case& c :
       {Case{"66 bytes", good, kToken + "\n\n", false}, Case{"64 bytes", good, kToken, false},
        Case{"other token", good, std::string(64, 'd') + "\n", false},
        Case{"second link", good, kToken + "\n", true},
        Case{"added entry", good + "(A;;GR;;;WD)", kToken + "\n", false},
        Case{"inheritable entry",
             "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;OI;GR;;;" + caller_ + ")", kToken + "\n",
             false},
        Case{"other owner", "O:" + caller_ + "G:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GR;;;" + caller_ + ")",
             kToken + "\n", false}}) {
    Plant(c.sddl, c.content);
    // Raises the link count to 2 while name, content and descriptor stay right.
    if (c.second_link) stdfs::create_hard_link(Token(), program_data_.program_data() / "second");
    auto w = Capture();
    EXPECT_EQ(w.status.error().Text(), "protected_supervisor_retirement_unconfirmed") << c.what;
    // The value can be used although the capture failed, because Capture hands back the witness in
    // that case too.
    EXPECT_FALSE(w.value->Verify(ctx_)) << c.what;
    // Both names must go before the next row plants its file. Removing a name that does not exist
    // only returns false, so rows without a second link need no condition.
    stdfs::remove(Token());
    stdfs::remove(program_data_.program_data() / "second");
  }
  // Nothing published: nothing to capture.
  EXPECT_FALSE(Capture().status);
}

TEST_F(SupervisorWitnessTest, RetireAcceptsAFileTheChildRemovedItself) {
  auto w = PublishAndCapture();
  ASSERT_TRUE(w.status);
  auto child = child_;
  // The child deletes its file first, so the witness finds no name to open and has to count that
  // as retired.
  ASSERT_TRUE(child->Revoke(ctx_));
  EXPECT_TRUE(w.value->Retire(ctx_));
  EXPECT_FALSE(stdfs::exists(Token()));
}

TEST_F(SupervisorWitnessTest, AnEndedContextRefusesWithoutTouchingTheFile) {
  auto w = PublishAndCapture();
  ASSERT_TRUE(w.status);
  ScopedContext ended = WithCancel(ctx_);
  ended.cancel.Cancel();
  EXPECT_FALSE(w.value->Verify(ended.ctx));
  // The refusal must not use up the single retirement attempt; the last line of this test retires
  // successfully with a live context.
  EXPECT_FALSE(w.value->Retire(ended.ctx));
  EXPECT_TRUE(w.value->Verify(ctx_));
  EXPECT_TRUE(w.value->Retire(ctx_));
}

// The retirement over a scripted witness: which authority checks run, in which order, and that
// each step runs once.
struct ScriptedWitness : ProtectedSupervisorWitness {
  // Refers to the rig's list instead of owning one, so witness calls and authority calls land in
  // one sequence. The rig must outlive the witness.
  explicit ScriptedWitness(std::vector<std::string>& calls) : calls_(calls) {}
  Status Verify(const Context&) override {
    calls_.push_back("verify");
    return OkStatus();
  }
  Status Retire(const Context&) override {
    calls_.push_back("retire");
    return OkStatus();
  }
  std::vector<std::string>& calls_;
};

// The callbacks hold this, so a rig must stay where it was built. The list and the failing name
// are declared before the retirement and therefore exist before it and outlive it.
struct RetirementRig {
  std::vector<std::string> calls;
  std::string failing;
  ProtectedSupervisorRetirement retirement{
      ProtectedSupervisorAuthority{Step("live"), Step("exited"), Step("baseline")},
      [this](const Context&) {
        calls.push_back("capture");
        return ProtectedAcquired<ProtectedSupervisorWitness>{
            std::make_shared<ScriptedWitness>(calls), OkStatus()};
      }};
  std::function<Status(const Context&)> Step(const std::string& name) {
    return [this, name](const Context&) -> Status {
      calls.push_back(name);
      // Compared when the step runs, not when it is built, so a test can make a step fail or
      // recover between two calls.
      return name == failing ? Status(Error("no")) : OkStatus();
    };
  }
};

TEST(SupervisorRetirement, CapturesOnceAndRetiresOnce) {
  RetirementRig r;
  const Context ctx = Context::Background();
  ASSERT_TRUE(r.retirement.Capture(ctx));
  // Live is asked on both sides of the capture, so a child that exits meanwhile is noticed.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"live", "capture", "verify", "live"}));
  EXPECT_FALSE(r.retirement.Capture(ctx));
  r.calls.clear();
  ASSERT_TRUE(r.retirement.Retire(ctx));
  EXPECT_EQ(r.calls,
            (std::vector<std::string>{"exited", "baseline", "retire", "exited", "baseline"}));
  r.calls.clear();
  EXPECT_TRUE(r.retirement.Retire(ctx));
  // An empty list proves that the repeated success came from the remembered result and not from a
  // second run.
  EXPECT_TRUE(r.calls.empty());
}

TEST(SupervisorRetirement, FailuresAreFinal) {
  const Context ctx = Context::Background();
  {
    RetirementRig r;
    r.failing = "live";
    EXPECT_EQ(r.retirement.Capture(ctx).error().Text(),
              "protected_supervisor_retirement_unconfirmed");
    EXPECT_EQ(r.calls, std::vector<std::string>{"live"});
    // The check would now pass, so the refusals that follow can only come from the remembered
    // failure.
    r.failing.clear();
    EXPECT_FALSE(r.retirement.Capture(ctx));
    EXPECT_FALSE(r.retirement.Retire(ctx));
  }
  {
    RetirementRig r;
    // Refused before capture without spending the attempt: the Retire below still reaches its
    // exited and baseline checks.
    EXPECT_FALSE(r.retirement.Retire(ctx));  // never captured
    ASSERT_TRUE(r.retirement.Capture(ctx));
    r.failing = "baseline";
    r.calls.clear();
    EXPECT_FALSE(r.retirement.Retire(ctx));
    // The failed baseline stops the run before the witness is told to retire, so the token file
    // would be left alone.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"exited", "baseline"}));
    r.failing.clear();
    EXPECT_FALSE(r.retirement.Retire(ctx));  // attempted once, never again
  }
}

// In the product the Live check is the set deployment switch: Capture fails without asking the
// child, and nothing is pinned or opened.
TEST_F(SupervisorWitnessTest, TheProductsCaptureStopsAtTheSwitch) {
  auto child = Publish();
  ASSERT_TRUE(child);
  bool asked = false;
  auto live = [&](const Context&) {
    asked = true;
    return OkStatus();
  };
  auto ok = [](const Context&) { return OkStatus(); };
  // A missing exited check is refused while preparing, before there is anything to capture.
  EXPECT_FALSE(PrepareServiceProtectedSupervisorRetirement(Data(), kToken, caller_,
                                                           {live, nullptr, ok}));
  // A folder other than the service's data folder is refused as well, even with the three checks
  // present.
  EXPECT_FALSE(PrepareServiceProtectedSupervisorRetirement(program_data_.program_data() / "Other", kToken, caller_,
                                                           {live, ok, ok}));
  auto r = PrepareServiceProtectedSupervisorRetirement(Data(), kToken, caller_, {live, ok, ok});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Capture(ctx_).error().Text(), "protected_supervisor_retirement_unconfirmed");
  EXPECT_FALSE(asked);
  EXPECT_EQ((*r)->witness(), nullptr);
  // The child's publication still verifies, so the stopped capture left its file and folders as
  // they were.
  EXPECT_TRUE(child->VerifyPublication(ctx_, kToken));
}

}  // namespace
}  // namespace vantora::protecteddeploy
