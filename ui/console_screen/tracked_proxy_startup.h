// The gate in front of the diagnostics console: it opens the tracked host control (reading the
// durable record of an earlier tracked operation and preparing the installed service) and only
// then builds the console over it. Until the opening has succeeded the page shows the check in
// progress or a blocking text with "Повторить чтение"; a retry repeats exactly the same read and
// never removes or rewrites the record. Nothing here starts, stops or releases anything, and
// there is no fallback to a development host.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "ui/console/tracked_host_control.h"
#include "ui/console_screen/home_screen.h"

namespace vantora::ui::console {

class TrackedProxyStartup : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The diagnostics route makes the gate.")
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString failure READ failure NOTIFY changed)
  // The console once the control is open; null before.
  Q_PROPERTY(vantora::ui::console::HomeScreen* console READ console NOTIFY changed)

 public:
  using OpenControl = std::function<Task<std::shared_ptr<TrackedProxyHostControl>>()>;
  using BuildHome =
      std::function<std::unique_ptr<HomeScreen>(std::shared_ptr<TrackedProxyHostControl>)>;

  // Starts the first attempt at once.
  TrackedProxyStartup(OpenControl openControl, BuildHome buildHome, QObject* parent = nullptr);
  ~TrackedProxyStartup() override;

  bool busy() const { return busy_; }
  // The blocking text of the last failed attempt, or the neutral one when there is none.
  QString failure() const;
  HomeScreen* console() const { return console_.get(); }

  // One attempt to open the control; nothing while one runs or once the control is open.
  Q_INVOKABLE void retryRead();

 signals:
  void changed();

 private:
  Task<void> RetryRead();

  const OpenControl open_;
  const BuildHome build_home_;
  std::shared_ptr<TrackedProxyHostControl> control_;
  std::unique_ptr<HomeScreen> console_;
  std::optional<QString> failure_;
  bool busy_ = false;
};

}  // namespace vantora::ui::console
