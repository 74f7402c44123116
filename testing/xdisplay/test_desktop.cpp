#include "testing/xdisplay/test_desktop.h"

#include <QDBusError>

#include "client/runtime/internal/fs/test_temp_dir.h"

namespace vantora::testing::xdisplay {

TestDesktop::TestDesktop(const std::filesystem::path& folder, std::optional<uid_t> guest,
                         bool tray_host)
    : folder_(folder) {
  server_ = std::make_unique<Xvfb>(folder);
  if (!server_->started()) {
    error_ = "X server: " + server_->error();
    return;
  }
  bus_ = std::make_unique<SessionBus>(folder, guest);
  if (!bus_->started()) {
    error_ = "session bus: " + bus_->error();
    return;
  }
  // A connection of its own, named after the bus, so a later desktop in the same test program
  // never gets this one back.
  const QString address = QString::fromStdString(bus_->address());
  connection_name_ = QStringLiteral("test-desktop ") + address;
  QDBusConnection connection = QDBusConnection::connectToBus(address, connection_name_);
  if (!connection.isConnected()) {
    error_ = "bus connection: " + connection.lastError().message().toStdString();
    return;
  }
  if (tray_host) tray_ = std::make_unique<TrayHost>(connection);
  accessibility_ = std::make_unique<AccessibilityRegistry>(connection, address);
  if ((tray_ && !tray_->serving()) || !accessibility_->serving()) {
    error_ = "the desktop's names are taken on its own bus";
    return;
  }
  x_ = std::make_unique<XConnection>(server_->display(), server_->cookie());
  if (!x_->connected()) error_ = "cannot reach the X server at " + server_->display();
}

TestDesktop::~TestDesktop() {
  x_.reset();
  accessibility_.reset();
  tray_.reset();
  if (!connection_name_.isEmpty()) QDBusConnection::disconnectFromBus(connection_name_);
  bus_.reset();
  server_.reset();
}

std::vector<std::string> TestDesktop::ProgramEnvironment(
    const std::vector<std::string>& more) const {
  std::vector<std::string> set = {
      "DISPLAY=" + server_->display(), "XAUTHORITY=" + server_->authority().string(),
      "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "QT_QPA_PLATFORM=xcb"};
  set.insert(set.end(), more.begin(), more.end());
  // Another desktop's look or scaling would move the program's controls away from where the
  // test reads and clicks them in the server's pixels.
  return EnvironmentWith(
      set, {"WAYLAND_DISPLAY", "QT_QPA_PLATFORMTHEME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
            "XDG_SESSION_TYPE", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
            "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI", "QT_ACCESSIBILITY"});
}

std::string TestDesktop::ServerLog() const { return fs::TestTempDir::Read(folder_ / "xvfb.log"); }

}  // namespace vantora::testing::xdisplay
