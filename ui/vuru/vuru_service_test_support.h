// Test support for the session client as the views get it: the service over the real transport
// and the fake core, on a manual clock, with the subscription in memory and a fixed adapter list
// for the competing-VPN check.
#pragma once

#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "ui/testing/vuru_test_support.h"
#include "ui/vuru/vuru_vpn_service.h"

namespace vantora::ui::vuru::testing {

inline constexpr qint64 kTestUiPid = 4242;
inline constexpr char kTestLink[] = "https://sub.vantora.app/sub/abc";

struct ServiceHarness {
  explicit ServiceHarness(const CoreFixture& core,
                          QList<conflicts::NetworkAdapterInfo> adapters = {}) {
    VuruVpnService::Parts parts;
    parts.transport = core.Options();
    parts.clock = &clock;
    parts.subscription_file.emplace(std::nullopt);
    parts.adapters = [adapters](conflicts::AdapterListCallback done) {
      QTimer::singleShot(0, [adapters, done] { done(adapters); });
    };
    parts.report_crash = [this](const CrashReport& report) { reports.push_back(report); };
    parts.ui_pid = kTestUiPid;
    service = std::make_unique<VuruVpnService>(std::move(parts));
    QObject::connect(&service->poller(), &VuruStatusPoller::statusChanged,
                     [this](const VuruVpnStatus& status) { published.push_back(status); });
  }

  const VuruVpnStatus& status() const { return service->currentStatus(); }
  VuruSessionOperations& ops() { return service->operations(); }
  void Subscribe() { ASSERT_TRUE(service->saveSubscriptionLink(Q(kTestLink))); }

  // Waits until the operation has called back; the result, or a failure of the wait.
  template <typename Result, typename Start>
  Result Await(Start start) {
    std::optional<Result> result;
    start([&](Result r) { result = std::move(r); });
    EXPECT_TRUE(ui::testing::WaitUntil([&] { return result.has_value(); }, 60000));
    return result.value_or(Result{});
  }
  void AwaitDone(const std::function<void(std::function<void()>)>& start) {
    bool done = false;
    start([&] { done = true; });
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return done; }, 60000));
  }

  ManualClock clock;
  std::vector<CrashReport> reports;
  std::vector<VuruVpnStatus> published;
  std::unique_ptr<VuruVpnService> service;
};

// The methods the fake core was run with, in start order.
inline std::vector<std::string> CalledMethods(const CoreFixture& core) {
  std::vector<std::string> out;
  for (const auto& call : core.Calls()) out.push_back(call["argv"][2]);
  return out;
}

// What each run of `method` read from its standard input.
inline std::vector<std::string> InputsOf(const CoreFixture& core, const std::string& method) {
  std::vector<std::string> out;
  for (const auto& call : core.Calls()) {
    if (call["argv"][2] == method) out.push_back(call["stdin"]);
  }
  return out;
}

// A script whose host_identity answers with the epoch "e1".
inline nlohmann::json HostScript(nlohmann::json methods) {
  if (!methods.contains("host_identity")) {
    methods["host_identity"] =
        nlohmann::json::array({{{"stdout", R"({"ok":true,"hostEpoch":"e1"})"}}});
  }
  return methods;
}

// One reply printed by a child that exits with `exit`.
inline nlohmann::json Reply(const std::string& stdout_text, int exit = 0) {
  return nlohmann::json::array({{{"stdout", stdout_text}, {"exit", exit}}});
}

}  // namespace vantora::ui::vuru::testing
