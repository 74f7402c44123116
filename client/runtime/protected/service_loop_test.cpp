#include "client/runtime/protected/service_loop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/protected/private_program_data.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

using platform::ServiceChangeRequest;

struct ScriptedParent : WindowsV1ParentControl {
  Status Start(const Context&) override {
    calls.push_back("start");
    return start_ok ? OkStatus() : Status(Error("protected_parent_retirement_unconfirmed"));
  }
  Status VerifyReady(const Context&) override {
    calls.push_back("verify");
    return ++verifies <= verifies_ok ? OkStatus() : Status(Error("protected_parent_unconfirmed"));
  }
  Status Finish(const Context&, bool stop_requested) override {
    calls.push_back(stop_requested ? "finish(stop)" : "finish");
    retired = true;
    return finish_ok ? OkStatus() : Status(Error("protected_parent_unconfirmed"));
  }
  bool Retired() override { return retired; }

  std::vector<std::string> calls;
  bool start_ok = true;
  int verifies = 0;
  int verifies_ok = 1000;
  bool finish_ok = true;
  bool retired = false;
};

struct RecordingReporter : platform::ServiceStatusReporter {
  void Report(const platform::ServiceStatus& s) override {
    std::lock_guard lock(mu);
    states.push_back(s.state);
    last = s;
  }
  std::mutex mu;
  std::vector<uint32_t> states;
  platform::ServiceStatus last;
};

class ServiceLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { VANTORA_REQUIRE_ROOT(); }
  uint32_t Run(std::initializer_list<ServiceChangeRequest> requests, bool close = false) {
    for (const ServiceChangeRequest& r : requests) queue_.Push(r);
    if (close) queue_.Close();
    auto [specific, code] =
        RunWindowsV1ParentSCM(Context::Background(), parent_, queue_, &reporter_);
    EXPECT_FALSE(specific);
    return code;
  }
  std::string StoppingReason() const {
    const std::filesystem::path marker = program_data_.data() / "service.stopping";
    if (!std::filesystem::exists(marker)) return "";
    return nlohmann::json::parse(fs::TestTempDir::Read(marker)).value("reason", "");
  }

  testing::PrivateProgramData program_data_;
  std::shared_ptr<ScriptedParent> parent_ = std::make_shared<ScriptedParent>();
  platform::ServiceRequestQueue queue_;
  RecordingReporter reporter_;
};

const ServiceChangeRequest kStop{platform::kServiceControlStop};
const ServiceChangeRequest kShutdown{platform::kServiceControlShutdown};
const ServiceChangeRequest kInterrogate{platform::kServiceControlInterrogate};
const ServiceChangeRequest kPower{platform::kServiceControlPowerEvent, platform::kPowerEventSuspend};

TEST_F(ServiceLoopTest, AStopFinishesCleanly) {
  EXPECT_EQ(Run({kStop}), 0u);
  EXPECT_EQ(reporter_.states, (std::vector<uint32_t>{2, 4, 3, 1}));
  EXPECT_EQ(reporter_.last.win32_exit_code, 0u);
  EXPECT_EQ(parent_->calls, (std::vector<std::string>{"start", "verify", "finish(stop)"}));
  EXPECT_EQ(StoppingReason(), "stop");
}

TEST_F(ServiceLoopTest, AShutdownIsRecordedAsSuch) {
  EXPECT_EQ(Run({kShutdown}), 0u);
  EXPECT_EQ(StoppingReason(), "os_shutdown");
}

TEST_F(ServiceLoopTest, InterrogationReprovesBeforeRunningIsReportedAgain) {
  EXPECT_EQ(Run({kInterrogate, kPower, kStop}), 0u);
  EXPECT_EQ(reporter_.states, (std::vector<uint32_t>{2, 4, 4, 3, 1}));
  EXPECT_EQ(parent_->calls,
            (std::vector<std::string>{"start", "verify", "verify", "finish(stop)"}));
}

// Every way out that was not a requested stop finishes without a stop request and exits 1.
TEST_F(ServiceLoopTest, FailuresFinishWithoutAStopRequest) {
  struct Case {
    const char* what;
    bool start_ok;
    int verifies_ok;
    std::vector<ServiceChangeRequest> requests;
    bool close;
    std::vector<uint32_t> states;
  };
  for (const Case& c : {
           Case{"start refused", false, 1000, {}, false, {2, 3, 1}},
           Case{"start not confirmed", true, 0, {}, false, {2, 3, 1}},
           Case{"interrogation refused", true, 1, {kInterrogate}, false, {2, 4, 3, 1}},
           Case{"manager gone", true, 1000, {}, true, {2, 4, 3, 1}},
       }) {
    parent_ = std::make_shared<ScriptedParent>();
    parent_->start_ok = c.start_ok;
    parent_->verifies_ok = c.verifies_ok;
    platform::ServiceRequestQueue queue;
    RecordingReporter reporter;
    for (const ServiceChangeRequest& r : c.requests) queue.Push(r);
    if (c.close) queue.Close();
    auto [specific, code] = RunWindowsV1ParentSCM(Context::Background(), parent_, queue, &reporter);
    EXPECT_EQ(code, 1u) << c.what;
    EXPECT_EQ(reporter.states, c.states) << c.what;
    EXPECT_EQ(reporter.last.win32_exit_code, 1u) << c.what;
    EXPECT_EQ(parent_->calls.back(), "finish") << c.what;
  }
  EXPECT_EQ(StoppingReason(), "");
}

TEST_F(ServiceLoopTest, AFailedFinishOfAStopExitsOne) {
  parent_->finish_ok = false;
  EXPECT_EQ(Run({kStop}), 1u);
  EXPECT_EQ(reporter_.states, (std::vector<uint32_t>{2, 4, 3, 1}));
  EXPECT_EQ(reporter_.last.win32_exit_code, 1u);
}

TEST(ServiceLoop, NothingRunsWithoutAParentOrAReporter) {
  platform::ServiceRequestQueue queue;
  RecordingReporter reporter;
  EXPECT_EQ(RunWindowsV1ParentSCM(Context::Background(), nullptr, queue, &reporter).second, 1u);
  EXPECT_TRUE(reporter.states.empty());
  auto parent = std::make_shared<ScriptedParent>();
  EXPECT_EQ(RunWindowsV1ParentSCM(Context::Background(), parent, queue, nullptr).second, 1u);
  EXPECT_TRUE(parent->calls.empty());
}

}  // namespace
}  // namespace vantora::protecteddeploy
