// The "/diagnostics" route's state: one start-up gate per opening of the route, made when the
// route opens and discarded when it closes, so each opening reads the service and the recovery
// record anew and leaves nothing of the last one behind. Also the desktop client's gate: the
// tracked facade opened over a fresh direct host control, and the console built over it with
// the engine check and the client's strict mode.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <functional>
#include <memory>

#include "ui/console_screen/tracked_proxy_startup.h"

namespace vantora::ui::console {

class DiagnosticsRoute : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The start-up makes the diagnostics route.")
  Q_PROPERTY(vantora::ui::console::TrackedProxyStartup* gate READ gate NOTIFY gateChanged)

 public:
  using GateFactory = std::function<std::unique_ptr<TrackedProxyStartup>()>;

  explicit DiagnosticsRoute(GateFactory factory, QObject* parent = nullptr);
  ~DiagnosticsRoute() override;

  TrackedProxyStartup* gate() const { return gate_.get(); }

  // A fresh gate (one that is open stays).
  void open();
  // The route closed: its gate and console are discarded.
  void finish();

 signals:
  void gateChanged();

 private:
  GateFactory factory_;
  std::unique_ptr<TrackedProxyStartup, void (*)(TrackedProxyStartup*)> gate_;
};

// The desktop client's gate; `strict` (may be null: no switch) outlives it.
std::unique_ptr<TrackedProxyStartup> MakeDesktopGate(StrictModeService* strict);

}  // namespace vantora::ui::console
