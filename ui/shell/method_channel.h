// A named method channel between the window program and the UI: the window calls a method with
// one argument and asks for no reply; the call reaches the UI's handler through the event loop.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

namespace vantora::ui::shell {

// The channel on which the window program delivers deep links ("onDeepLink", one string).
inline constexpr char kVpnControlChannel[] = "dev.vantora/vpn_control";
inline constexpr char kOnDeepLinkMethod[] = "onDeepLink";

class MethodChannel : public QObject {
  Q_OBJECT

 public:
  explicit MethodChannel(QString name, QObject* parent = nullptr);

  QString name() const { return name_; }

  // Queues the call; the handlers run later on this object's thread and nothing waits for them.
  void InvokeMethod(const QString& method, const QVariant& argument);

 signals:
  void methodCalled(const QString& method, const QVariant& argument);

 private:
  QString name_;
};

}  // namespace vantora::ui::shell
