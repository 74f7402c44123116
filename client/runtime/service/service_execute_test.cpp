// The service's Execute in this process on virtual time, with a real host child (the stand-in
// program) and real files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "client/runtime/logging/log_cap.h"
#include "client/runtime/service/service_log.h"
#include "client/runtime/service/service_wrapper.h"
#include "testing/identity/identity_test_support.h"
#include "testing/service/service_test_support.h"
#include "testing/support/scoped_env.h"

namespace vantora::service {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;
using testing::Eventually;
using testing::ReadFile;
using testing::WriteFile;

// Keeps each reported status in order. The lock is needed because Execute reports from its own
// thread while the test may read. The using declaration keeps the base's other Report overloads
// visible, which the override would otherwise hide.
class RecordingReporter : public platform::ServiceStatusReporter {
 public:
  using ServiceStatusReporter::Report;
  Status Report(const Context&, const ServiceStatus& status) override {
    std::lock_guard lock(mu_);
    statuses_.push_back(status);
    return OkStatus();
  }
  std::vector<ServiceStatus> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }

 private:
  std::mutex mu_;
  std::vector<ServiceStatus> statuses_;
};

using vantora::testing::ScopedEnv;

class ServiceExecuteTest : public ::testing::Test {
 protected:
  ServiceOptions Options() {
    ServiceOptions options;
    options.executable = install_.program();
    options.child_executable = install_.install() / "vantora_service_testchild";
    options.data_dir = install_.data();
    options.clock = &clock_;
    // Supplies an empty set of shutdown events, so the crash check does not depend on what the
    // machine has logged.
    options.crash_hooks.shutdown_events = [](std::optional<WallTime>) -> Result<ShutdownEvents> {
      return ShutdownEvents{};
    };
    return options;
  }
  // Replacing service_ destroys the previous service, so a test that starts again must first
  // collect the earlier run with Outcome(). Execute gets its own thread, leaving the test free to
  // push requests and move the clock.
  void Start(ServiceOptions options) {
    service_ = std::make_unique<vantoraService>(std::move(options));
    result_ = std::async(std::launch::async,
                         [this] { return service_->Execute({}, requests_, reporter_); });
  }
  // The 20 s are real time, not the manual clock's. Call it once for each Start, because get()
  // empties the future.
  std::pair<bool, uint32_t> Outcome() {
    EXPECT_EQ(result_.wait_for(20s), std::future_status::ready);
    return result_.get();
  }
  std::filesystem::path Data(std::string_view name) { return install_.data() / name; }

  platform::testing::ScopedMachineRoot root_;
  testing::ServiceInstall install_;
  ManualClock clock_;
  platform::ServiceRequestQueue requests_;
  RecordingReporter reporter_;
  std::unique_ptr<vantoraService> service_;
  // Declared last so that it is destroyed first: a future from std::async waits for its task, so
  // Execute has ended before the service, reporter, queue and clock it uses go away.
  std::future<std::pair<bool, uint32_t>> result_;
};

TEST_F(ServiceExecuteTest, AHostThatIgnoresItsClosedInputIsKilledAfter110Seconds) {
  install_.WriteOwnerSid(testing::TestUserSid() + "\n");
  ScopedEnv mode("VANTORA_TESTCHILD_MODE", "ignore-stdin");
  Start(Options());
  // The child is a real process, so its token file is awaited in real time; the manual clock
  // stands still meanwhile.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Data("host.token")); }));
  requests_.Push({platform::kServiceControlStop, 0});
  ASSERT_TRUE(clock_.WaitForTimers(2));  // stop deadline and check point
  // Moves one second at a time and waits for both timers before each step, so a check point timer
  // that has just fired is armed again before time goes on.
  for (int i = 0; i < 110; ++i) {
    ASSERT_TRUE(clock_.WaitForTimers(2));
    clock_.Advance(1s);
  }
  EXPECT_EQ(Outcome(), std::make_pair(false, 1u));

  const auto statuses = reporter_.Statuses();
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses[0].state, platform::kServiceStartPending);
  EXPECT_EQ(statuses[1], (ServiceStatus{platform::kServiceRunning, 0x45, 0, 0, 0, 0}));
  EXPECT_EQ(statuses[2], (ServiceStatus{platform::kServiceStopPending, 0, 1, 120000, 0, 0}));
  // Every later status must raise the check point by exactly one, so a gap or a repeat during the
  // long stop fails.
  for (size_t i = 3; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].check_point, statuses[i - 1].check_point + 1);
  }
  // Killed, so no clean exit; the exit record says how it ended.
  EXPECT_EQ(install_.Markers(),
            (std::vector<std::string>{"service.active", "service.exit", "service.heartbeat",
                                      "service.stopping"}));
  auto exit = nlohmann::json::parse(ReadFile(Data("service.exit")));
  EXPECT_EQ(exit["exit_code"], -1);
  EXPECT_EQ(exit["error_message"], "signal: killed");
  // Only the loop above moved the clock, so the uptime is exactly its 110 steps of 1 s.
  EXPECT_EQ(exit["uptime_seconds"], 110);
}

TEST_F(ServiceExecuteTest, MissingOwnerSidIsOneLineAndNoChild) {
  Start(Options());
  EXPECT_EQ(Outcome(), std::make_pair(false, 1u));
  const std::string startup = ReadFile(Data("service-startup.log"));
  // "." does not match a newline, so the pattern admits exactly one line.
  EXPECT_TRUE(std::regex_match(startup, std::regex("\\S+ owner_sid: .*\n"))) << startup;
  EXPECT_FALSE(std::filesystem::exists(Data("child.pid")));
  EXPECT_FALSE(std::filesystem::exists(Data("service-host.log")));
  EXPECT_EQ(reporter_.Statuses().size(), 1u);  // start pending, then the dispatcher's stop
}

// After a host crash, starts that fail before their child (owner.sid went missing) report that
// crash once; the record the interface dismissed does not come back at the next failing start.
TEST_F(ServiceExecuteTest, ThreeFailingStartsInARowReportOneCrashForOneFault) {
  // Lays out what a crashed run leaves behind: an active marker with no clean exit, and a host log
  // whose last start line is followed by a panic.
  std::filesystem::create_directory(install_.data());
  WriteFile(Data("service.active"), "x pid=1\n");
  WriteFile(Data("service-host.log"), HostStartLine(std::chrono::system_clock::now(), 7) +
                                          "panic: host lost 8.8.8.8\nmain.runHost()\n");
  int records = 0;
  for (int start = 1; start <= 3; ++start) {
    Start(Options());
    EXPECT_EQ(Outcome(), std::make_pair(false, 1u)) << start;
    if (std::filesystem::exists(Data("service-crash-pending.json"))) {
      ++records;
      auto crash = nlohmann::json::parse(ReadFile(Data("service-crash-pending.json")));
      // The address in the panic line is masked before it reaches the record.
      EXPECT_EQ(crash["fatal_line"], "panic: host lost [MASKED-IP]");
      std::filesystem::remove(Data("service-crash-pending.json"));  // shown and dismissed
    }
  }
  EXPECT_EQ(records, 1);
  const std::string startup = ReadFile(Data("service-startup.log"));
  // The crash is reported once, but each of the three starts still adds its own failure line.
  EXPECT_EQ(std::count(startup.begin(), startup.end(), '\n'), 3) << startup;
}

TEST_F(ServiceExecuteTest, ConflictingMarkersEndTheServiceWithoutALine) {
  // The owner SID is present, so the conflicting markers are what ends this start.
  install_.WriteOwnerSid(testing::TestUserSid());
  WriteFile(install_.install() / "managed-tun.allow", "VANTORA_MANAGED_TUN_EXPERIMENTAL_V1");
  WriteFile(install_.install() / "tracked-proxy.allow", "VANTORA_TRACKED_PROXY_EXPERIMENTAL_V1");
  Start(Options());
  EXPECT_EQ(Outcome(), std::make_pair(false, 1u));
  EXPECT_FALSE(std::filesystem::exists(Data("service-startup.log")));
  EXPECT_FALSE(std::filesystem::exists(Data("child.pid")));
}

TEST_F(ServiceExecuteTest, TheHostLogIsCappedBeforeTheChildStarts) {
  install_.WriteOwnerSid(testing::TestUserSid());
  std::filesystem::create_directory(install_.data());
  // 1,048,577 bytes of 64-byte lines: one byte over the limit.
  std::string log;
  while (log.size() + 64 <= 1048577) log += std::string(63, 'x') + "\n";
  // The loop stops at 16,384 lines, 1,048,576 bytes, so this adds a single "y".
  log += std::string(1048577 - log.size(), 'y');
  ASSERT_EQ(log.size(), 1048577u);
  WriteFile(Data("service-host.log"), log);
  Start(Options());
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Data("host.token")); }));
  requests_.Push({platform::kServiceControlStop, 0});
  // The clock is never advanced, so the stop deadline cannot have ended the child; it left by
  // itself and the outcome is 0.
  EXPECT_EQ(Outcome(), std::make_pair(false, 0u));

  const std::string capped = ReadFile(Data("service-host.log"));
  // 262,144 bytes are to be kept, so the cut falls at 786,433, one byte into a 64-byte line.
  const size_t offset = 1048577 - 262144;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      capped, m,
      std::regex(
          "^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[\\.\\.\\. truncated " +
          std::to_string(offset) + " earlier log bytes \\.\\.\\.\\]\n")))
      << capped.substr(0, 200);
  // The kept tail starts at a line start of the old log, then this run's start line follows.
  const std::string tail = log.substr(offset);
  // Drops the 63 bytes left of the line that was cut, which leaves 262,081 bytes to be found
  // unchanged after the truncation line.
  const std::string kept = tail.substr(tail.find('\n') + 1);
  EXPECT_EQ(capped.substr(m.length(), kept.size()), kept);
  // The search begins behind the kept tail, so only a start line added after the capping can
  // match.
  EXPECT_NE(capped.find(" vantora_service_host_start pid=", m.length() + kept.size()),
            std::string::npos);
  EXPECT_EQ(install_.Markers(), std::vector<std::string>{"service.clean_exit"});
  // Compares the whole file, so an extra argument, or a SID with a stray line break, would fail.
  EXPECT_EQ(ReadFile(Data("child.env")),
            "arg=--service-host\nVANTORA_PIPE_USER_SID=" + testing::TestUserSid() + "\n");
}

}  // namespace
}  // namespace vantora::service
