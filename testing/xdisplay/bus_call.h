// Test support: calls from a test to the programs on its private bus. The call keeps the test's
// event loop running, so the objects the test itself serves on the bus go on answering while it
// waits (the program being asked may be asking the test in turn), and the wait ends at the limit
// by the test's own clock: a blocking call's own time-out, kept by the bus library, was seen
// never to come while such calls nested.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <optional>

namespace vantora::testing::xdisplay {

inline constexpr int kBusCallLimitMs = 10000;

// The reply, or none when the call failed or found no answer within the limit.
inline std::optional<QDBusMessage> CallOnBus(const QDBusConnection& bus, const QDBusMessage& call) {
  QDBusPendingCall pending = QDBusConnection(bus).asyncCall(call, kBusCallLimitMs);
  if (!pending.isFinished()) {
    QDBusPendingCallWatcher watcher(pending);
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kBusCallLimitMs, &loop, &QEventLoop::quit);
    if (!pending.isFinished()) loop.exec();
    if (!pending.isFinished()) return std::nullopt;
  }
  QDBusMessage reply = pending.reply();
  if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
  return reply;
}

// One property through org.freedesktop.DBus.Properties.Get, unwrapped from its variant.
inline std::optional<QVariant> ReadBusProperty(const QDBusConnection& bus, const QString& service,
                                               const QString& path, const QString& interface,
                                               const QString& name) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  call << interface << name;
  std::optional<QDBusMessage> reply = CallOnBus(bus, call);
  if (!reply || reply->arguments().isEmpty()) return std::nullopt;
  return reply->arguments().first().value<QDBusVariant>().variant();
}

}  // namespace vantora::testing::xdisplay
