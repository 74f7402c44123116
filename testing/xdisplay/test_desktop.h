// Test support: a whole desktop for one test, made of its own X server and session bus with the
// test as the tray host and the accessibility registry, and the environment a program needs to
// run on it. Everything it started ends with it.
#pragma once

#include <QDBusConnection>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/xdisplay/accessibility_registry.h"
#include "testing/xdisplay/session_bus.h"
#include "testing/xdisplay/tray_host.h"
#include "testing/xdisplay/x_display.h"

namespace vantora::testing::xdisplay {

class TestDesktop {
 public:
  // Logs and the bus's socket go to `folder`, which must exist. A `guest` account may use the
  // bus too (the X server admits whoever holds its cookie). Without `tray_host` the desktop has
  // no notification area: nobody serves the tray's names.
  explicit TestDesktop(const std::filesystem::path& folder,
                       std::optional<uid_t> guest = std::nullopt, bool tray_host = true);
  ~TestDesktop();
  TestDesktop(const TestDesktop&) = delete;
  TestDesktop& operator=(const TestDesktop&) = delete;

  bool started() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The whole environment of a Qt program on this desktop (the xcb platform, this display and
  // bus, no other desktop's settings), with `more` entries ("NAME=value") added.
  std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& more) const;

  XConnection& x() { return *x_; }
  bool hasTray() const { return tray_ != nullptr; }
  // Only while hasTray().
  TrayHost& tray() { return *tray_; }
  AccessibilityRegistry& accessibility() { return *accessibility_; }
  // The X server's log so far, for a failure's message.
  std::string ServerLog() const;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<SessionBus> bus_;
  QString connection_name_;
  std::unique_ptr<TrayHost> tray_;
  std::unique_ptr<AccessibilityRegistry> accessibility_;
  std::unique_ptr<XConnection> x_;
  std::string error_;
};

}  // namespace vantora::testing::xdisplay
