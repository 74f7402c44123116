// Test support: the accessibility bus's names, and its replies read, as both the registry and
// the alert recorder speak them.
#pragma once

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QRect>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <optional>
#include <vector>

#include "testing/xdisplay/alert_recorder.h"

namespace vantora::testing::xdisplay::atspi {

// The names a source file takes in whole.
inline namespace names {

inline const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
inline const QString kComponent = QStringLiteral("org.a11y.atspi.Component");
inline const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// Component.GetExtents in the screen's coordinates.
inline constexpr uint32_t kCoordinatesOfScreen = 0;
// Deeper than any window's tree, so a parent chain that loops still ends.
inline constexpr size_t kMostAncestors = 128;

}  // namespace names

// A reply's accessibility states: a bit set over 32-bit words, by their bit (see
// AccessibilityRegistry::kStateShowing and the others).
inline std::vector<uint32_t> StatesIn(const QDBusMessage& reply) {
  const QDBusArgument words = reply.arguments()[0].value<QDBusArgument>();
  std::vector<uint32_t> states;
  words.beginArray();
  while (!words.atEnd()) {
    uint32_t word = 0;
    words >> word;
    states.push_back(word);
  }
  words.endArray();
  return states;
}

inline bool HasState(const std::vector<uint32_t>& states, int state) {
  const size_t word = static_cast<size_t>(state) / 32;
  return word < states.size() && (states[word] & (1u << (state % 32))) != 0;
}

// A Component.GetExtents reply's rectangle.
inline QRect ExtentsIn(const QDBusMessage& reply) {
  const QDBusArgument box = reply.arguments()[0].value<QDBusArgument>();
  int x = 0, y = 0, width = 0, height = 0;
  box.beginStructure();
  box >> x >> y >> width >> height;
  box.endStructure();
  return QRect(x, y, width, height);
}

// The object an Accessible.Parent property names, while it is of the program `service`: a
// program's root has the registry's root (on another connection) or none above it.
inline std::optional<AccessibleNode> ParentIn(const QString& service, const QVariant& parent) {
  const QDBusArgument ref = parent.value<QDBusArgument>();
  QString owner;
  QDBusObjectPath path;
  ref.beginStructure();
  ref >> owner >> path;
  ref.endStructure();
  if (owner != service || path.path().endsWith(QStringLiteral("/null"))) return std::nullopt;
  return AccessibleNode{owner, path.path()};
}

}  // namespace vantora::testing::xdisplay::atspi
