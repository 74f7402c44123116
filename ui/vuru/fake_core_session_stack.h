// Test support: the real session client's layers (transport, request layer, poller, stored
// subscription, operations) over the stand-in core program, for the screens that drive them.
#pragma once

#include <QDateTime>
#include <QString>
#include <QTimer>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "client/runtime/internal/context/clock.h"
#include "ui/conflicts/vuru_conflict_detector.h"
#include "ui/vuruipc/native_vuru_vpn_transport.h"
#include "ui/vuru/vuru_session_operations.h"
#include "ui/vuru/vuru_status_poller.h"
#include "ui/vuru/vuru_subscription_store.h"
#include "ui/testing/vuru_test_support.h"
#include "ui/vuruipc/vuru_vpn_service_ipc.h"

namespace vantora::ui::vuru::testing {

// A session's status reply: connected and healthy, checked just now.
inline std::string HealthyReplyNow() {
  const std::string now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
  return R"({"ok":true,"diagnostic":{"state":"connected","healthy":true,"sessionId":"s1",)"
         R"("checkedAt":")" +
         now + R"("}})";
}

// A host whose session runs degraded (its traffic direct) and whose retry answers `retry`; a
// refusal (`ok` not true) comes from a core that exits with 1, as the real one does.
inline nlohmann::json DegradedHostScript(const std::string& retry) {
  const bool refused = retry.find(R"("ok":true)") == std::string::npos;
  return {{"host_identity",
           nlohmann::json::array({{{"stdout", R"({"ok":true,"hostEpoch":"e1"})"}}})},
          {"vuru_vpn_status",
           nlohmann::json::array(
               {{{"stdout",
                  R"({"ok":true,"diagnostic":{"state":"degraded","fallbackDirect":true}})"}}})},
          {"retry_vuru_vpn",
           nlohmann::json::array({{{"stdout", retry}, {"exit", refused ? 1 : 0}}})}};
}

class FakeCoreSessionStack {
 public:
  // `core_program` is the stand-in core; the stored subscription holds `link` (a sealed store in
  // the test's own folders); no competing VPN is ever found.
  FakeCoreSessionStack(CoreFixture& core, const QString& core_program, const QString& link,
                       Clock* clock)
      : transport(Options(core, core_program)),
        ipc(&transport, &sink),
        poller(Hooks(ipc), clock),
        subscriptions(std::nullopt),
        saved(subscriptions.saveSubscription(link)),
        detector([](conflicts::AdapterListCallback done) {
          QTimer::singleShot(0, [done] { done({}); });
        }),
        operations(&ipc, &poller, &subscriptions, &detector, 4242) {}

  ConnectionDiagnosticsSink sink;
  NativeVuruVpnTransport transport;
  VuruVpnServiceIpc ipc;
  VuruStatusPoller poller;
  VuruSubscriptionStore subscriptions;
  bool saved;
  conflicts::VuruConflictDetector detector;
  VuruSessionOperations operations;

 private:
  static NativeVuruVpnTransport::Options Options(CoreFixture& core, const QString& program) {
    NativeVuruVpnTransport::Options options = core.Options();
    options.core_executable = program;
    return options;
  }

  static VuruStatusPoller::Hooks Hooks(VuruVpnServiceIpc& ipc) {
    VuruStatusPoller::Hooks hooks;
    hooks.request_status = [&ipc](std::function<void()> on_restart, VuruReplyCallback done) {
      ipc.RequestWithEpochRetry(QStringLiteral("vuru_vpn_status"), std::chrono::seconds(10),
                                std::nullopt, std::move(on_restart), std::move(done));
    };
    hooks.messages.connect_error = [&ipc](const QString& code, const std::optional<QString>& m) {
      return ipc.ConnectErrorMessage(code, m);
    };
    hooks.messages.translate = &VuruVpnServiceIpc::TranslateError;
    return hooks;
  }
};

}  // namespace vantora::ui::vuru::testing
