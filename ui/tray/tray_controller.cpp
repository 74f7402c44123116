/*
 * Turns session statuses, menu clicks and window closes into calls on the tray platform, the
 * autostart manager and the session client. A status comes by signal, timer or direct request and
 * goes through updateFromVpnStatus to updateConnectionState, which redraws the tray only when the
 * state changes. Clicks run the stored actions, and bindVpnService fills the absent ones from the
 * client. After dispose sets its flag, later statuses and clicks change nothing.
 */
#include "ui/tray/tray_controller.h"

#include <QDebug>

#include "ui/home/home_session_client.h"
#include "ui/timing/clock_time.h"

namespace vantora::ui::tray {
namespace {

void Debug(const char* prefix, const QString& text) {
  qDebug().noquote() << QString::fromUtf8(prefix) + text;
}

QString TextOf(const Error& error) { return QString::fromStdString(error.Text()); }

}  // namespace

// An error counts as stopped, so kError with no session id and no protection gives false, while
// kDisconnected with the id "s-3" gives true.
bool SessionNeedsStop(const vuru::VuruVpnStatus& status) {
  using vuru::VuruConnectionStatus;
  bool stopped = status.status == VuruConnectionStatus::kDisconnected ||
                 status.status == VuruConnectionStatus::kError;
  // An empty id counts as no session, the same as an absent one.
  bool has_session = status.sessionId.has_value() && !status.sessionId->isEmpty();
  return !stopped || has_session || status.protectionActive;
}

TrayController::TrayController(TrayPlatform* platform, autostart::AutostartManager* autostart,
                               VpnTrayState state, bool autostart_enabled, Actions actions,
                               QObject* parent)
    : QObject(parent),
      platform_(platform),
      autostart_(autostart),
      actions_(std::move(actions)),
      state_(state),
      autostart_enabled_(autostart_enabled) {}

TrayController::~TrayController() { dispose(); }

void TrayController::initialize() {
  if (disposed_) return;
  platform_->addTrayListener(this);
  platform_->addWindowListener(this);
  // Tells dispose that there are listeners to remove; a controller that was never initialized
  // leaves the platform's listeners alone.
  listening_ = true;
  if (Status set = platform_->setPreventClose(true); !set) {
    Debug("Warning: failed to setPreventClose: ", TextOf(set.error()));
  }
  // Must come before the display update, because buildMenu takes the autostart mark from
  // autostart_enabled_.
  syncAutostartState();
  updateTrayDisplay();
}

void TrayController::bindVpnService(home::HomeSessionClient* client) {
  if (disposed_ || client == nullptr) return;
  client_ = client;
  // A second bind drops the first subscription, so statuses of the earlier client no longer arrive
  // by signal.
  QObject::disconnect(status_subscription_);
  status_subscription_ = connect(client, &home::HomeSessionClient::statusChanged, this,
                                 [this](const vuru::VuruVpnStatus& status) {
                                   if (!disposed_) updateFromVpnStatus(status);
                                 });
  auto settings = [this] {
    return settings_source_ ? settings_source_() : settings::ClientSettings();
  };
  if (!actions_.connect) {
    actions_.connect = [this, settings](std::function<void()> done) {
      // The action reads client_ when it runs, not when it is made, so it follows a later bind.
      // With the client gone, done still runs and whoever waits for it is not left hanging.
      if (!client_) return done();
      client_->connect(settings(), /*ignoreConflict=*/false,
                       [done = std::move(done)](std::optional<vuru::VuruVpnException>) { done(); });
    };
  }
  if (!actions_.disconnect) {
    actions_.disconnect = [this](std::function<void()> done) {
      if (!client_) return done();
      client_->disconnect(std::move(done));
    };
  }
  if (!actions_.releaseProtection) {
    actions_.releaseProtection = [this](std::function<void()> done) {
      if (!client_) return done();
      client_->releaseProtection([done](std::optional<vuru::VuruVpnException> error) {
        if (error) Debug("Tray onReleaseProtection error: ", error->Text());
        done();
      });
    };
  }
  if (!actions_.retry) {
    actions_.retry = [this](std::function<void()> done) {
      if (!client_) return done();
      client_->retryConnection([done](std::optional<vuru::VuruVpnException> error) {
        if (error) Debug("Tray onRetry error: ", error->Text());
        done();
      });
    };
  }
  if (!actions_.exit) {
    // Decided by what the client knows of the session, not by the icon: a connection the tray
    // shows as stopped (unhealthy, or a status not yet seen) may still hold a session or the
    // strict protection, and ending the UI would leave it running unseen.
    actions_.exit = [this](std::function<void()> done) {
      if (!client_ || !SessionNeedsStop(client_->currentStatus())) return done();
      QPointer<home::HomeSessionClient> client = client_;
      // The release starts only after the disconnect has ended. The callback holds its own
      // QPointer, so it can check the client without touching the controller, and it goes straight
      // to done if the client went away. The result of the release is ignored, so an error there
      // does not keep the program from ending.
      client->disconnect([client, done] {
        if (!client) return done();
        client->releaseProtection([done](std::optional<vuru::VuruVpnException>) { done(); });
      });
    };
  }
  RefreshFromClient();
  // Deleting null does nothing, so the first bind and a later one share this path, and a rebind
  // never leaves two timers running.
  delete refresh_timer_;
  refresh_timer_ = new QTimer(this);
  refresh_timer_->setInterval(kTrayRefreshInterval);
  connect(refresh_timer_, &QTimer::timeout, this, [this] { RefreshFromClient(); });
  refresh_timer_->start();
}

void TrayController::RefreshFromClient(std::function<void()> then) {
  if (disposed_) return;
  // Without a client there is nothing to ask, but then still runs; this lets a right click open
  // the menu before any bind.
  if (!client_) {
    if (then) then();
    return;
  }
  QPointer<TrayController> self(this);
  client_->getStatus([self, then = std::move(then)](const vuru::VuruVpnStatus& status) {
    // The reply may come after the controller was destroyed or disposed. The QPointer is checked
    // first, because reading disposed_ needs a living object.
    if (self == nullptr || self->disposed_) return;
    self->updateFromVpnStatus(status);
    if (then) then();
  });
}

QDateTime TrayController::Now() const { return timing::ClockDateTime(*clock_); }

void TrayController::updateFromVpnStatus(const vuru::VuruVpnStatus& status) {
  // The time matters because a health check goes stale: kConnected checked just now maps to
  // kConnected, and the same status checked 60 s ago maps to kDisconnected.
  updateConnectionState(VpnTrayStateFromStatus(status, Now()));
}

void TrayController::updateConnectionState(VpnTrayState state) {
  // An equal state returns without a redraw, so a change that leaves the state alone, such as
  // autostart, has to call updateTrayDisplay itself.
  if (disposed_ || state == state_) return;
  state_ = state;
  updateTrayDisplay();
}

std::vector<TrayMenuItem> TrayController::buildMenu() const {
  return BuildTrayMenu(state_, autostart_enabled_);
}

void TrayController::updateTrayDisplay() {
  if (disposed_) return;
  // Icon, tooltip and menu are set in this order and the first failure skips the rest, so a failed
  // tooltip leaves the new icon beside the old menu.
  Status done = platform_->setIcon(TrayIconPath(state_));
  if (done) done = platform_->setToolTip(TrayTooltip(state_));
  if (done) done = platform_->setContextMenu(buildMenu());
  if (!done) Debug("Failed to update tray display: ", TextOf(done.error()));
}

void TrayController::Run(const Action& action) {
  if (action) action([] {});
}

void TrayController::toggleConnect() {
  if (disposed_) return;
  switch (state_) {
    case VpnTrayState::kConnected:
    case VpnTrayState::kReconnecting:
      return Run(actions_.disconnect);
    case VpnTrayState::kDegraded:
      return Run(actions_.retry ? actions_.retry : actions_.connect);
    case VpnTrayState::kDisconnected:
    case VpnTrayState::kProtected:
      return Run(actions_.connect);
    // A change is already under way, so a click from an outdated menu starts nothing.
    case VpnTrayState::kConnecting:
    case VpnTrayState::kDisconnecting:
      return;
  }
}

void TrayController::releaseProtection() {
  if (disposed_) return;
  Run(actions_.releaseProtection);
}

void TrayController::setAutostart(bool enabled) {
  if (disposed_) return;
  if (Status set = autostart_->setEnabled(enabled); !set) {
    Debug("Failed to set autostart: ", TextOf(set.error()));
    // The mark shows what the registry now holds, never the wish.
    autostart_enabled_ = autostart_->isEnabled();
  } else {
    autostart_enabled_ = enabled;
  }
  updateTrayDisplay();
}

void TrayController::syncAutostartState() {
  if (disposed_) return;
  autostart_enabled_ = autostart_->isEnabled();
}

void TrayController::showWindow() {
  if (disposed_) return;
  Status shown = platform_->showWindow();
  // Focus is asked for only once the window is shown; either failure ends in the same message.
  if (shown) shown = platform_->focusWindow();
  if (!shown) Debug("Failed to show window: ", TextOf(shown.error()));
}

void TrayController::hideWindow() {
  if (disposed_) return;
  if (Status hidden = platform_->hideWindow(); !hidden) {
    Debug("Failed to hide window: ", TextOf(hidden.error()));
  }
}

void TrayController::exitApp() {
  if (disposed_ || exiting_) return;
  // Set before the action runs, since stopping the session may take a while and a second click
  // must not start another stop. It is not reset.
  exiting_ = true;
  auto finish = [this, alive = QPointer<TrayController>(this)] {
    if (!alive) return;  // the program is ending without the tray already
    // Comes before the platform calls, so a status that arrives during the teardown cannot redraw
    // the tray.
    dispose();
    // Each step needs the one before; the first failure ends the sequence quietly.
    if (!platform_->destroyTray()) return;
    if (!platform_->setPreventClose(false)) return;
    IgnoreError(platform_->destroyWindow());  // nothing is left to report to
  };
  if (actions_.exit) {
    actions_.exit(finish);
  } else {
    finish();
  }
}

// Runs from both exitApp and the destructor; the flag makes the second call do nothing.
void TrayController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  QObject::disconnect(status_subscription_);
  delete refresh_timer_;
  refresh_timer_ = nullptr;
  if (listening_) {
    platform_->removeTrayListener(this);
    platform_->removeWindowListener(this);
    listening_ = false;
  }
}

void TrayController::onTrayIconMouseDown() { showWindow(); }

void TrayController::onTrayIconRightMouseDown() {
  if (disposed_) return;
  // The menu opens once it matches the session's state.
  RefreshFromClient([this] {
    IgnoreError(platform_->popUpContextMenu());  // a menu that cannot open has nothing to tell
  });
}

void TrayController::onTrayMenuItemClick(const QString& key) {
  if (key == kMenuOpen) {
    showWindow();
  } else if (key == kMenuToggleConnect) {
    toggleConnect();
  } else if (key == kMenuReleaseProtection) {
    releaseProtection();
  } else if (key == kMenuAutostart) {
    // Inverts the controller's own flag, which the last menu was built from.
    setAutostart(!autostart_enabled_);
  } else if (key == kMenuExit) {
    exitApp();
  }
}

void TrayController::onWindowClose() {
  Result<bool> prevent = platform_->isPreventClose();
  // A setting that cannot be read counts as set, so the window is hidden. If it reads false,
  // nothing is done here.
  if (!prevent || *prevent) hideWindow();
}

}  // namespace vantora::ui::tray
