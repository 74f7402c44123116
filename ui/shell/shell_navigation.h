// The shell's navigation state: the selected destination of four and the pages built so far,
// the back action, and the lookups by which a page reaches the shell (or the connection panel's
// width marker) above it in the view tree.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QQuickItem>
#include <QVariantList>
#include <set>

namespace vantora::ui::shell {

inline constexpr int kDestinationCount = 4;
inline constexpr int kSubscriptionDestination = 1;
inline constexpr int kSupportDestination = 2;
inline constexpr int kSettingsDestination = 3;

// The root item of the application shell. Page i is built only once i has been selected; the
// start selects 0.
class ApplicationShellState : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY selectedIndexChanged)
  Q_PROPERTY(QVariantList visitedPages READ visitedPages NOTIFY selectedIndexChanged)

 public:
  explicit ApplicationShellState(QQuickItem* parent = nullptr);

  int selectedIndex() const { return selected_; }
  QVariantList visitedPages() const;

  // Selecting the selected destination (or one out of range) does nothing; otherwise the
  // destination is selected and its page is built from then on.
  Q_INVOKABLE void select(int index);
  // The system back action: refused on any destination but 0, which it selects instead. True
  // when the shell took it, false when it passes on (the shell may be popped).
  Q_INVOKABLE bool handleBack();

  // The nearest shell above `from`, or none.
  static ApplicationShellState* Of(const QQuickItem* from);

 signals:
  void selectedIndexChanged();

 private:
  int selected_ = 0;
  std::set<int> visited_{0};
};

// Marks a subtree as the connection panel and tells whether the panel is wide.
class AtmosphereLayout : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool isWide READ isWide WRITE setIsWide NOTIFY isWideChanged)

 public:
  explicit AtmosphereLayout(QQuickItem* parent = nullptr) : QQuickItem(parent) {}
  bool isWide() const { return wide_; }
  void setIsWide(bool wide);

 signals:
  // Only when the flag differs: dependants re-lay out exactly then.
  void isWideChanged();

 private:
  bool wide_ = false;
};

// Marks a subtree as drawn in the glass variant of the theme (the shell's secondary pages):
// its buttons and fields are translucent over the animated background.
class AtmosphereGlassScope : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool glass MEMBER glass_ NOTIFY glassChanged)

 public:
  explicit AtmosphereGlassScope(QQuickItem* parent = nullptr) : QQuickItem(parent) {}
  bool glass() const { return glass_; }
  // Whether the nearest scope above `from` asks for glass; false without one.
  static bool GlassAt(const QQuickItem* from);

 signals:
  void glassChanged();

 private:
  bool glass_ = true;
};

// The root of a page surface (AtmospherePageSurface.qml): the screen on it takes the surface's
// local theme for its app bar, cards, list tiles and chips.
class AtmospherePageScope : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool embedded MEMBER embedded_ NOTIFY embeddedChanged)

 public:
  explicit AtmospherePageScope(QQuickItem* parent = nullptr) : QQuickItem(parent) {}
  // The nearest page surface above `from` (or `from` itself), or none.
  static AtmospherePageScope* Of(const QQuickItem* from);

 signals:
  void embeddedChanged();

 private:
  bool embedded_ = false;
};

}  // namespace vantora::ui::shell
