/*
 * Keeps one session service inside the home client and builds the settings client and the support
 * report request over that same service. Both find it by casting the home client back to its
 * concrete type. They work through plain pointers into the service, so the home client must
 * outlive them.
 */
#include "ui/startup/desktop_session.h"

#include <utility>

#include "ui/settings_screen/vuru_settings_session.h"
#include "ui/vuru/vuru_session_operations.h"
#include "ui/vuru/vuru_vpn_service.h"

namespace vantora::ui::startup {
namespace {

// The home's view of the one session service the desktop client runs.
class DesktopSessionClient : public home::VuruHomeSessionClient {
 public:
  // The base is initialised before `service_`, so its pointers are taken while `service` still
  // holds the object; the move keeps the object's address. `service` must not be null.
  explicit DesktopSessionClient(std::unique_ptr<vuru::VuruVpnService> service)
      : home::VuruHomeSessionClient(&service->poller(), &service->operations(),
                                    &service->subscriptions(), &service->resolver(),
                                    &service->resolverClock()),
        service_(std::move(service)) {}

  vuru::VuruVpnService& service() { return *service_; }

 private:
  std::unique_ptr<vuru::VuruVpnService> service_;
};

}  // namespace

std::unique_ptr<home::HomeSessionClient> CreateDesktopSessionClient() {
  return std::make_unique<DesktopSessionClient>(vuru::VuruVpnService::create());
}

std::unique_ptr<settings_screen::SettingsSessionClient> CreateDesktopSettingsSession(
    home::HomeSessionClient* client) {
  auto* desktop = dynamic_cast<DesktopSessionClient*>(client);
  // A null `client` also ends here, since the cast passes null through.
  if (desktop == nullptr) return nullptr;
  vuru::VuruVpnService& service = desktop->service();
  return std::make_unique<settings_screen::VuruSettingsSession>(&service.ipc(), &service.poller(),
                                                                &service.operations());
}

support_screen::SupportBundleRequest DesktopSupportBundle(home::HomeSessionClient* client) {
  auto* desktop = dynamic_cast<DesktopSessionClient*>(client);
  if (desktop == nullptr) return nullptr;
  vuru::VuruSessionOperations* operations = &desktop->service().operations();
  // Captures the operations pointer alone, which doesn't keep the client alive.
  return [operations](std::function<void(std::expected<QString, QString>)> done) {
    operations->saveSupportReport(
        [done = std::move(done)](std::expected<QString, vuru::VuruVpnException> path) {
          // Only the error's text goes on to `done`.
          if (!path) return done(std::unexpected(path.error().Text()));
          done(*path);
        });
  };
}

}  // namespace vantora::ui::startup
