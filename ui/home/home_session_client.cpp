/*
 * Adapts the home screen's session interface to three collaborators by plain forwarding, keeping
 * no session state of its own. Status reads go to the poller, subscription calls go to the store
 * and answer in their return value, and session actions go to the operations object with the
 * caller's callback moved along. Status changes travel the other way, from the poller's signal to
 * this client's.
 */
#include "ui/home/home_session_client.h"

#include "ui/vuru/vuru_session_operations.h"
#include "ui/vuru/vuru_status_poller.h"
#include "ui/vuru/vuru_subscription_store.h"

namespace vantora::ui::home {

VuruHomeSessionClient::VuruHomeSessionClient(vuru::VuruStatusPoller* poller,
                                             vuru::VuruSessionOperations* operations,
                                             vuru::VuruSubscriptionStore* subscriptions,
                                             const conflicts::VuruConflictResolver* resolver,
                                             conflicts::ResolverClock* resolver_clock,
                                             QObject* parent)
    : HomeSessionClient(parent),
      poller_(poller),
      operations_(operations),
      subscriptions_(subscriptions),
      resolver_(resolver),
      resolver_clock_(resolver_clock) {
  // Relays signal to signal, so listeners need only this client. The `QObject::` qualifier is
  // required: the class's own `connect`, which starts a session, hides Qt's.
  QObject::connect(poller_, &vuru::VuruStatusPoller::statusChanged, this,
                   &HomeSessionClient::statusChanged);
}

// Before the host's first answer this is only the poller's starting status, so a decision such as
// auto-connect has to wait for `getStatus`.
vuru::VuruVpnStatus VuruHomeSessionClient::currentStatus() const { return poller_->status(); }

void VuruHomeSessionClient::getStatus(std::function<void(const vuru::VuruVpnStatus&)> done) {
  poller_->GetStatus(std::move(done));
}

std::optional<vuru::VuruSubscription> VuruHomeSessionClient::getSubscription() {
  return subscriptions_->getSubscription();
}

std::expected<vuru::VuruSubscription, QString> VuruHomeSessionClient::saveSubscription(
    const QString& link) {
  return subscriptions_->saveSubscription(link);
}

std::expected<std::optional<vuru::VuruSubscription>, vuru::VuruVpnException>
VuruHomeSessionClient::updateSubscription() {
  return subscriptions_->updateSubscription();
}

void VuruHomeSessionClient::connect(const settings::ClientSettings& settings, bool ignoreConflict,
                                    ConnectDone done) {
  operations_->connectWithOutcome({.settings = settings, .ignoreConflict = ignoreConflict},
                                  std::move(done));
}

void VuruHomeSessionClient::disconnect(std::function<void()> done) {
  operations_->disconnect(std::move(done));
}

void VuruHomeSessionClient::retryConnection(
    std::function<void(std::optional<vuru::VuruVpnException>)> done) {
  operations_->retryConnection(std::move(done));
}

void VuruHomeSessionClient::releaseProtection(
    std::function<void(std::optional<vuru::VuruVpnException>)> done) {
  operations_->releaseProtection(std::move(done));
}

void VuruHomeSessionClient::recheckConflict(std::function<void()> done) {
  operations_->recheckConflict(std::move(done));
}

void VuruHomeSessionClient::closeConflictingAppAndConnect(
    const settings::ClientSettings& settings,
    std::function<void(conflicts::ConflictResolutionResult)> done) {
  // The one place the resolver is used, and it is dereferenced: a client built with a null
  // resolver, as in the tests, must not reach this call. `ignoreConflict` is not set here, so it
  // keeps its default.
  operations_->closeConflictingAppAndConnect(*resolver_, resolver_clock_, {.settings = settings},
                                             std::move(done));
}

}  // namespace vantora::ui::home
