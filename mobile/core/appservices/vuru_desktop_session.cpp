/*
 * Turns a Qt service that answers through callbacks into calls that return a value. Each request
 * goes through Await, which starts it on the service's thread and holds the caller until the
 * completion fires or the context ends. The value travels in a shared record, so a completion that
 * comes after the caller has given up still writes to live memory. Qt strings and times are
 * converted to standard types on the service's side, and status listeners stay connected until the
 * adapter is destroyed.
 */
#include "mobile/core/appservices/vuru_desktop_session.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <memory>
#include <mutex>

#include "client/runtime/internal/context/done_signal.h"
#include "mobile/core/subscription.h"
#include "ui/vuru/vuru_vpn_service.h"

namespace vantora::mobile {
namespace {

using ui::vuru::VuruConnectionStatus;

// A missing time and an invalid QDateTime both give no value; a valid one keeps its milliseconds.
std::optional<WallTime> WallTimeOf(const std::optional<QDateTime>& time) {
  if (!time || !time->isValid()) return std::nullopt;
  return WallTime(std::chrono::milliseconds(time->toMSecsSinceEpoch()));
}

DesktopSubscription SubscriptionOf(const ui::vuru::VuruSubscription& stored) {
  return {.url = stored.url.toStdString(), .expiresAt = WallTimeOf(stored.expiresAt)};
}

// Runs `start` on `owner`'s thread and waits for the value it hands to its completion, or for
// `ctx` to end. On `owner`'s own thread the wait runs that thread's events meanwhile.
template <typename T>
Result<T> Await(QObject& owner, const Context& ctx,
                std::function<void(std::function<void(T)>)> start) {
  // Shared by the waiter and by each copy of `complete`. `mu` guards `value`, and `done` fires
  // only after `value` is set.
  struct Pending {
    std::mutex mu;
    std::optional<T> value;
    DoneSignal done;
  };
  if (auto err = ctx.Err()) return *err;
  auto pending = std::make_shared<Pending>();
  std::function<void(T)> complete = [pending](T value) {
    {
      std::lock_guard lock(pending->mu);
      // Only the first completion counts; a later one neither replaces the value nor fires again.
      if (pending->value) return;
      pending->value = std::move(value);
    }
    pending->done.Fire();
  };
  if (QThread::currentThread() == owner.thread()) {
    // The loop below sleeps in this thread's dispatcher, and the hook wakes it, so without a
    // dispatcher the call fails before anything is started.
    QAbstractEventDispatcher* events = QAbstractEventDispatcher::instance();
    if (events == nullptr) {
      return Error::WithText("desktop_session_no_event_loop",
                             "the session client's thread runs no event loop");
    }
    // `start` may complete before it returns, as the subscription calls do; the loop below is then
    // skipped.
    start(complete);
    // The dispatcher belongs to this thread, which outlives the wait; waking it late is harmless.
    const uint64_t hook = ctx.OnDone([events] { events->wakeUp(); });
    // WaitForMoreEvents sleeps until something arrives, so the end of the context needs the hook
    // to wake it. Other handlers of this thread can run inside this loop, so code that calls Await
    // here may be entered again before its call returns.
    while (!pending->done.Fired() && !ctx.Done()) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    ctx.RemoveOnDone(hook);
  } else {
    // `start` and `complete` are copied into the queued call, which may still run after this
    // function has returned because the context ended.
    QMetaObject::invokeMethod(&owner, [start, complete] { start(complete); }, Qt::QueuedConnection);
    if (Status waited = pending->done.Wait(ctx); !waited) return waited.error();
  }
  std::lock_guard lock(pending->mu);
  // The loop above can end with a value present and the context over as well; the value then wins.
  // With no value, the context's own error is returned, or a cancellation if it has none.
  if (!pending->value) return ctx.Err().value_or(CanceledError());
  return std::move(*pending->value);
}

}  // namespace

DesktopSessionState DesktopStateOf(const ui::vuru::VuruVpnStatus& status) {
  DesktopSessionState state;
  // There is no default case, so a status added to the enum leaves `state.status` at its initial
  // value until it gets a line here.
  switch (status.status) {
    case VuruConnectionStatus::kDisconnected: state.status = DesktopSessionStatus::disconnected; break;
    case VuruConnectionStatus::kConnecting: state.status = DesktopSessionStatus::connecting; break;
    case VuruConnectionStatus::kConnected: state.status = DesktopSessionStatus::connected; break;
    case VuruConnectionStatus::kDisconnecting: state.status = DesktopSessionStatus::disconnecting; break;
    case VuruConnectionStatus::kError: state.status = DesktopSessionStatus::error; break;
    case VuruConnectionStatus::kProtected: state.status = DesktopSessionStatus::protectedState; break;
    case VuruConnectionStatus::kReconnecting: state.status = DesktopSessionStatus::reconnecting; break;
    case VuruConnectionStatus::kDegraded: state.status = DesktopSessionStatus::degraded; break;
  }
  state.healthy = status.healthy;
  if (status.errorMessage) state.errorMessage = status.errorMessage->toStdString();
  state.connectedSince = WallTimeOf(status.connectedSince);
  return state;
}

VuruDesktopSession::VuruDesktopSession(ui::vuru::VuruVpnService& service) : service_(service) {}

VuruDesktopSession::~VuruDesktopSession() {
  // The connections are tied to the service, which outlives this object, so without this the
  // listeners would go on being called after the adapter is gone.
  for (const QMetaObject::Connection& connection : connections_) QObject::disconnect(connection);
}

Status VuruDesktopSession::connect(const Context& ctx) {
  // The lambda captures the service and not `this`, because a queued start can run after the call
  // has returned and the adapter has been destroyed.
  ui::vuru::VuruVpnService* service = &service_;
  // The client's completion carries no argument, so `true` only marks that it came.
  Result<bool> ended = Await<bool>(service_, ctx, [service](std::function<void(bool)> done) {
    service->operations().connect({}, [done] { done(true); });
  });
  if (!ended) return ended.error();
  return OkStatus();
}

Status VuruDesktopSession::disconnect(const Context& ctx) {
  ui::vuru::VuruVpnService* service = &service_;
  Result<bool> ended = Await<bool>(service_, ctx, [service](std::function<void(bool)> done) {
    service->operations().disconnect([done] { done(true); });
  });
  if (!ended) return ended.error();
  return OkStatus();
}

Result<DesktopSessionState> VuruDesktopSession::getStatus(const Context& ctx) {
  ui::vuru::VuruVpnService* service = &service_;
  return Await<DesktopSessionState>(
      service_, ctx, [service](std::function<void(DesktopSessionState)> done) {
        service->getStatus(
            [done](const ui::vuru::VuruVpnStatus& status) { done(DesktopStateOf(status)); });
      });
}

Result<std::optional<DesktopSubscription>> VuruDesktopSession::getSubscription(const Context& ctx) {
  ui::vuru::VuruVpnService* service = &service_;
  using Stored = std::optional<DesktopSubscription>;
  return Await<Stored>(service_, ctx, [service](std::function<void(Stored)> done) {
    std::optional<ui::vuru::VuruSubscription> stored = service->getSubscription();
    done(stored ? Stored(SubscriptionOf(*stored)) : std::nullopt);
  });
}

Result<DesktopSubscription> VuruDesktopSession::saveSubscription(const Context& ctx,
                                                                 std::string_view link) {
  ui::vuru::VuruVpnService* service = &service_;
  // The text is copied before the wait, since a queued start may run when the caller's buffer
  // behind `link` is already gone.
  const QString text = QString::fromUtf8(link.data(), static_cast<qsizetype>(link.size()));
  using Saved = std::expected<DesktopSubscription, std::string>;
  Result<Saved> saved = Await<Saved>(service_, ctx, [service, text](std::function<void(Saved)> done) {
    std::expected<ui::vuru::VuruSubscription, QString> stored = service->saveSubscriptionLink(text);
    done(stored ? Saved(SubscriptionOf(*stored)) : Saved(std::unexpected(stored.error().toStdString())));
  });
  // Two failures are kept apart: the outer one means the wait ended without an answer, the inner
  // one that the client refused the link.
  if (!saved) return saved.error();
  if (!*saved) return Error::WithText(std::string(kSubscriptionArgument), saved->error());
  return **saved;
}

void VuruDesktopSession::listenStatus(std::function<void(const DesktopSessionState&)> listener) {
  // The service is the connection's context object, which puts the listener on the service's
  // thread even when the signal is emitted from another one.
  connections_.push_back(QObject::connect(
      &service_.poller(), &ui::vuru::VuruStatusPoller::statusChanged, &service_,
      [listener = std::move(listener)](const ui::vuru::VuruVpnStatus& status) {
        listener(DesktopStateOf(status));
      }));
}

}  // namespace vantora::mobile
