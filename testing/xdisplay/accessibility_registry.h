// Test support: the desktop's accessibility services on a test bus (the bus launcher's
// org.a11y.Bus with accessibility switched on, and the registry programs embed themselves in),
// so a Qt program publishes its accessibility tree there and a test can ask it where a control
// is, by the name a screen reader would read.
#pragma once

#include <QDBusConnection>
#include <QRect>
#include <QThread>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "testing/xdisplay/alert_recorder.h"

namespace vantora::testing::xdisplay {

class AccessibilityRegistry {
 public:
  using Node = AccessibleNode;

  // Serves org.a11y.Bus (giving `bus_address` as the accessibility bus: the same bus) and
  // org.a11y.atspi.Registry on `bus`.
  AccessibilityRegistry(QDBusConnection bus, QString bus_address);
  ~AccessibilityRegistry();
  AccessibilityRegistry(const AccessibilityRegistry&) = delete;
  AccessibilityRegistry& operator=(const AccessibilityRegistry&) = delete;

  bool serving() const { return serving_; }
  // The root of each program that embedded itself so far, in order.
  const std::vector<Node>& applications() const;

  std::vector<Node> Children(const Node& node) const;
  std::optional<QString> Name(const Node& node) const;
  // The object's role as the bridge names it ("dialog", "alert message", "push button", …).
  std::optional<QString> RoleName(const Node& node) const;
  // Accessibility states, by their bit in the state set.
  static constexpr int kStateActive = 1;
  static constexpr int kStateEnabled = 8;
  static constexpr int kStateFocused = 12;
  static constexpr int kStateSensitive = 24;
  static constexpr int kStateShowing = 25;
  // Whether the object has the state now.
  bool HasState(const Node& node, int state) const;
  // The object's rectangle in screen coordinates.
  std::optional<QRect> Extents(const Node& node) const;
  // The first showing object below `from` (breadth first) named `name`.
  std::optional<Node> Find(const Node& from, const QString& name) const;
  // The first showing object below `from` whose name begins with `prefix` (a name that carries a
  // changing figure after its fixed words).
  std::optional<Node> FindStartingWith(const Node& from, const QString& prefix) const;
  // The first object below `from` named `name` that has a place on its page, though perhaps
  // scrolled out of the window (which leaves it not showing); hidden objects have none.
  std::optional<Node> FindPlaced(const Node& from, const QString& name) const;
  // Every showing object below `from` named `name`, breadth first (a name a dialog and the page
  // behind it both show).
  std::vector<Node> FindAll(const Node& from, const QString& name) const;
  // Whether `node` is `ancestor` or lies below it.
  bool Contains(const Node& ancestor, const Node& node) const;
  // Every object at or below `from` (breadth first) that has `state`.
  std::vector<Node> WithState(const Node& from, int state) const;
  // The first showing object below `from` (breadth first) with the role `role` (RoleName) and
  // the name `name`.
  std::optional<Node> FindRole(const Node& from, const QString& role, const QString& name) const;

  // The object's parent first, up to the program's root.
  std::vector<Node> Ancestors(const Node& node) const;

  // Starts reading each alert as it comes to show (see alert_recorder.h): the programs on the bus
  // are asked for their object events, and each running one has taken the request when this
  // returns true; a program started later sends them from its start.
  bool RecordAlerts();
  // The alerts read since recording began, oldest first.
  std::vector<ShownAlert> ShownAlerts() const;

 private:
  class Services;

  // Walks the objects at or below `from` breadth first, until `visit` answers true.
  void Walk(const Node& from, const std::function<bool(const Node&)>& visit) const;

  QDBusConnection bus_;
  QString bus_address_;
  std::unique_ptr<Services> services_;
  bool serving_ = false;
  QThread recorder_thread_;
  std::unique_ptr<AlertRecorder> recorder_;
};

}  // namespace vantora::testing::xdisplay
