#include "ui/startup/desktop_session.h"

#include <QCoreApplication>

#include "ui/conflicts/conflict_process_controller.h"
#include "ui/conflicts/service_conflict_close.h"
#include "ui/conflicts/vuru_conflict_detector.h"
#include "ui/conflicts/vuru_conflict_resolver.h"
#include "ui/vuru/vuru_session_operations.h"
#include "ui/vuru/vuru_status_poller.h"
#include "ui/vuru/vuru_subscription_store.h"
#include "ui/vuru/vuru_vpn_service_ipc.h"

namespace vantora::ui::startup {
namespace {

constexpr std::chrono::seconds kStatusBudget{10};

// The pieces, made in the order each needs the one before; the client below borrows them.
struct DesktopSessionParts {
  DesktopSessionParts()
      : ipc(&transport, &diagnostics),
        poller(StatusHooks(&ipc), &Clock::System()),
        subscriptions(vuru::VuruSubscriptionStore::ResolveDefaultStorageFile()),
        resolver(&processes, conflicts::ServiceCloseThrough(&ipc)),
        operations(&ipc, &poller, &subscriptions, &detector, QCoreApplication::applicationPid()) {}

  static vuru::VuruStatusPoller::Hooks StatusHooks(vuru::VuruVpnServiceIpc* ipc) {
    vuru::VuruStatusPoller::Hooks hooks;
    hooks.request_status = [ipc](vuru::VuruReplyCallback done) {
      ipc->RequestWithEpochRetry(QStringLiteral("vuru_vpn_status"), kStatusBudget, std::nullopt,
                                 nullptr, std::move(done));
    };
    hooks.messages.connect_error = [ipc](const QString& code,
                                         const std::optional<QString>& message) {
      return ipc->ConnectErrorMessage(code, message);
    };
    hooks.messages.translate = &vuru::VuruVpnServiceIpc::TranslateError;
    return hooks;
  }

  vuru::NativeVuruVpnTransport transport;
  vuru::ConnectionDiagnosticsSink diagnostics;
  vuru::VuruVpnServiceIpc ipc;
  vuru::VuruStatusPoller poller;
  vuru::VuruSubscriptionStore subscriptions;
  conflicts::VuruConflictDetector detector;
  conflicts::WindowsConflictProcessController processes;
  conflicts::VuruConflictResolver resolver;
  vuru::VuruSessionOperations operations;
};

class DesktopSessionClient : private DesktopSessionParts, public home::VuruHomeSessionClient {
 public:
  DesktopSessionClient()
      : home::VuruHomeSessionClient(&ipc, &poller, &operations, &subscriptions, &resolver,
                                    &conflicts::SystemResolverClock()) {}
};

}  // namespace

std::unique_ptr<home::HomeSessionClient> CreateDesktopSessionClient() {
  return std::make_unique<DesktopSessionClient>();
}

}  // namespace vantora::ui::startup
