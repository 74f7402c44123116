// What the home screen asks of the desktop session client, and that client assembled from the
// status poller, the session operations and the stored subscription. The home never talks to
// the network host itself; tests give it a scripted client or this one over a stand-in core.
#pragma once

#include <QObject>
#include <QString>
#include <expected>
#include <functional>
#include <optional>

#include "ui/conflicts/vuru_conflict_resolver.h"
#include "ui/settings/client_settings.h"
#include "ui/vuru/vuru_subscription.h"
#include "ui/vuru/vuru_vpn_service.h"
#include "ui/vuru/vuru_vpn_status.h"

namespace vantora::ui::vuru {
class VuruSessionOperations;
class VuruStatusPoller;
class VuruSubscriptionStore;
}  // namespace vantora::ui::vuru

namespace vantora::ui::home {

class HomeSessionClient : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // The status last published; never fails and never asks the host.
  virtual vuru::VuruVpnStatus currentStatus() const = 0;
  // The status, asked of the host first when nothing has asked for it yet in the client's life
  // (every caller until that answer arrives waits for it); `done` runs once on the UI thread and
  // never with a failure.
  virtual void getStatus(std::function<void(const vuru::VuruVpnStatus&)> done) = 0;
  virtual std::optional<vuru::VuruSubscription> getSubscription() = 0;
  // Stores a pasted or imported link locally; fails with the Russian reason for a refused link.
  virtual std::expected<vuru::VuruSubscription, QString> saveSubscription(const QString& link) = 0;
  // The subscription as known after asking for news of it.
  virtual std::expected<std::optional<vuru::VuruSubscription>, vuru::VuruVpnException>
  updateSubscription() = 0;

  // Each `done` runs once, later, on the UI thread; outcomes of connect and disconnect arrive
  // as published statuses. A connect's `done` is also given why the attempt failed (none when
  // it connected, did not start, or a competing VPN application or a stop stopped it).
  using ConnectDone = std::function<void(std::optional<vuru::VuruVpnException>)>;
  virtual void connect(const settings::ClientSettings& settings, bool ignoreConflict,
                       ConnectDone done) = 0;
  virtual void disconnect(std::function<void()> done) = 0;
  // The host's retry of a degraded connection; `done` is given the failure (the refusal's code,
  // else "retry_failed", with its Russian text), none when the host took it.
  virtual void retryConnection(
      std::function<void(std::optional<vuru::VuruVpnException>)> done) = 0;
  virtual void releaseProtection(
      std::function<void(std::optional<vuru::VuruVpnException>)> done) = 0;
  virtual void recheckConflict(std::function<void()> done) = 0;
  virtual void closeConflictingAppAndConnect(
      const settings::ClientSettings& settings,
      std::function<void(conflicts::ConflictResolutionResult)> done) = 0;

 signals:
  // Every published status, in order.
  void statusChanged(const vantora::ui::vuru::VuruVpnStatus& status);
};

// The session client of the window program: nothing is owned, everything outlives it.
class VuruHomeSessionClient : public HomeSessionClient {
  Q_OBJECT

 public:
  VuruHomeSessionClient(vuru::VuruStatusPoller* poller, vuru::VuruSessionOperations* operations,
                        vuru::VuruSubscriptionStore* subscriptions,
                        const conflicts::VuruConflictResolver* resolver,
                        conflicts::ResolverClock* resolver_clock, QObject* parent = nullptr);

  vuru::VuruVpnStatus currentStatus() const override;
  void getStatus(std::function<void(const vuru::VuruVpnStatus&)> done) override;
  std::optional<vuru::VuruSubscription> getSubscription() override;
  std::expected<vuru::VuruSubscription, QString> saveSubscription(const QString& link) override;
  std::expected<std::optional<vuru::VuruSubscription>, vuru::VuruVpnException> updateSubscription()
      override;
  void connect(const settings::ClientSettings& settings, bool ignoreConflict,
               ConnectDone done) override;
  void disconnect(std::function<void()> done) override;
  void retryConnection(std::function<void(std::optional<vuru::VuruVpnException>)> done) override;
  void releaseProtection(std::function<void(std::optional<vuru::VuruVpnException>)> done) override;
  void recheckConflict(std::function<void()> done) override;
  void closeConflictingAppAndConnect(
      const settings::ClientSettings& settings,
      std::function<void(conflicts::ConflictResolutionResult)> done) override;

 private:
  vuru::VuruStatusPoller* poller_;
  vuru::VuruSessionOperations* operations_;
  vuru::VuruSubscriptionStore* subscriptions_;
  const conflicts::VuruConflictResolver* resolver_;
  conflicts::ResolverClock* resolver_clock_;
};

}  // namespace vantora::ui::home
