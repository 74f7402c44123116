// The desktop service's session client (`ui::vuru::VuruVpnService`) as the mobile VPN controller
// drives it: connect with no arguments (the remembered settings, else the defaults; no
// competing-VPN override), disconnect, the status (asked of the host once, the first time),
// the stored subscription and its save, and every published status.
//
// The client lives on its own thread and answers through callbacks there; the controller's
// calls wait for those answers. Called from another thread, a call is handed to the client's
// thread and waits for the answer there; called on the client's own thread, it keeps that
// thread's events going while it waits, so the client's replies can arrive. Either wait ends
// when the caller's context does. Statuses reach the listener on the client's thread.
#pragma once

#include <QMetaObject>
#include <functional>
#include <vector>

#include "mobile/core/desktop_session.h"

namespace vantora::ui::vuru {
class VuruVpnService;
struct VuruVpnStatus;
}  // namespace vantora::ui::vuru

namespace vantora::mobile {

// The desktop status as the controller reads it.
DesktopSessionState DesktopStateOf(const ui::vuru::VuruVpnStatus& status);

class VuruDesktopSession : public MobileDesktopSession {
 public:
  // Not owned; outlives this.
  explicit VuruDesktopSession(ui::vuru::VuruVpnService& service);
  ~VuruDesktopSession() override;
  VuruDesktopSession(const VuruDesktopSession&) = delete;
  VuruDesktopSession& operator=(const VuruDesktopSession&) = delete;

  // The attempt's outcome is the status the client publishes, not the result.
  Status connect(const Context& ctx) override;
  Status disconnect(const Context& ctx) override;
  Result<DesktopSessionState> getStatus(const Context& ctx) override;
  Result<std::optional<DesktopSubscription>> getSubscription(const Context& ctx) override;
  // Refused links fail with kSubscriptionArgument and the client's Russian reason.
  Result<DesktopSubscription> saveSubscription(const Context& ctx, std::string_view link) override;
  void listenStatus(std::function<void(const DesktopSessionState&)> listener) override;

 private:
  ui::vuru::VuruVpnService& service_;
  std::vector<QMetaObject::Connection> connections_;
};

}  // namespace vantora::mobile
