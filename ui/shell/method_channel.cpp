/*
 * Turns a method call into a signal emitted on a later turn of the event loop, from copies of its
 * arguments.
 */
#include "ui/shell/method_channel.h"

namespace vantora::ui::shell {

MethodChannel::MethodChannel(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {}

void MethodChannel::InvokeMethod(const QString& method, const QVariant& argument) {
  QMetaObject::invokeMethod(
      this, [this, method, argument] { emit methodCalled(method, argument); },
      Qt::QueuedConnection);
}

}  // namespace vantora::ui::shell
