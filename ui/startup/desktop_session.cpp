#include "ui/startup/desktop_session.h"

#include <utility>

#include "ui/vuru/vuru_vpn_service.h"

namespace vantora::ui::startup {
namespace {

// The home's view of the one session service the desktop client runs.
class DesktopSessionClient : public home::VuruHomeSessionClient {
 public:
  explicit DesktopSessionClient(std::unique_ptr<vuru::VuruVpnService> service)
      : home::VuruHomeSessionClient(&service->ipc(), &service->poller(), &service->operations(),
                                    &service->subscriptions(), &service->resolver(),
                                    &service->resolverClock()),
        service_(std::move(service)) {}

 private:
  std::unique_ptr<vuru::VuruVpnService> service_;
};

}  // namespace

std::unique_ptr<home::HomeSessionClient> CreateDesktopSessionClient() {
  return std::make_unique<DesktopSessionClient>(vuru::VuruVpnService::create());
}

}  // namespace vantora::ui::startup
