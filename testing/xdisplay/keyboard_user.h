// Test support: the window program used from the keyboard on a real X display (`XvfbWindow`):
// which control has the keyboard (the accessibility tree's focused object), Tab, Shift+Tab and
// Space through XTest, the focus ring read from the window's pixels, the notices read out as
// alerts.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/xdisplay/test_desktop.h"
#include "testing/xdisplay/xvfb_window.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/qt_wait.h"

namespace vantora::window::xtest {

// X11 keysyms.
inline constexpr uint32_t kTabKeysym = 0xff09;
inline constexpr uint32_t kSpaceKeysym = 0x20;
inline constexpr uint32_t kShiftKeysym = 0xffe1;

// The sides of a control along which its focus ring shows.
struct RingSides {
  bool top = false;
  bool bottom = false;
  bool left = false;
  bool right = false;
  bool Whole() const { return top && bottom && left && right; }
};

// Where `colour` is drawn 2 to 5 px outside `at` in `picture`, along the straight middle half of
// each side (at least nine points in ten of each side).
inline RingSides RingOf(const QImage& picture, const QRect& at, QRgb colour) {
  auto near = [&](int x, int y) {
    if (!picture.rect().contains(x, y)) return false;
    const QRgb c = picture.pixel(x, y);
    return std::abs(qRed(c) - qRed(colour)) < 40 && std::abs(qGreen(c) - qGreen(colour)) < 40 &&
           std::abs(qBlue(c) - qBlue(colour)) < 40;
  };
  auto along = [&](int from, int to, const std::function<bool(int, int)>& ringed) {
    int points = 0;
    int found = 0;
    for (int i = from; i <= to; i += 2, ++points) {
      bool hit = false;
      for (int d = 2; d <= 5; ++d) hit = hit || ringed(i, d);
      found += hit;
    }
    return points > 0 && found * 10 >= points * 9;
  };
  const int x0 = at.left() + at.width() / 4;
  const int x1 = at.right() - at.width() / 4;
  const int y0 = at.top() + at.height() / 4;
  const int y1 = at.bottom() - at.height() / 4;
  return RingSides{.top = along(x0, x1, [&](int x, int d) { return near(x, at.top() - d); }),
                   .bottom = along(x0, x1, [&](int x, int d) { return near(x, at.bottom() + d); }),
                   .left = along(y0, y1, [&](int y, int d) { return near(at.left() - d, y); }),
                   .right = along(y0, y1, [&](int y, int d) { return near(at.right() + d, y); })};
}

inline std::string SidesText(const RingSides& s) {
  return std::string("top ") + (s.top ? "yes" : "no") + ", bottom " + (s.bottom ? "yes" : "no") +
         ", left " + (s.left ? "yes" : "no") + ", right " + (s.right ? "yes" : "no");
}

// A user at the keyboard of the window program `window` on `desktop`: where the keyboard is, Tab
// and Space, the focus ring, the notices, the accessibility tree for a failure.
class KeyboardUser {
 public:
  using Node = AccessibilityRegistry::Node;
  using Registry = AccessibilityRegistry;

  // `ring`: the colour of the focus ring in the window's theme.
  KeyboardUser(TestDesktop& desktop, XvfbWindow& window, QRgb ring)
      : desktop_(desktop), window_(window), ring_(ring) {}

  // The object that has the keyboard: the last of the focused objects (the window and the
  // focus scopes above the control come first); none when nothing has it.
  std::optional<Node> Focused() {
    std::vector<Node> focused = a11y().WithState(window_.app(), Registry::kStateFocused);
    if (focused.empty()) return std::nullopt;
    return focused.back();
  }
  QString FocusedName() {
    std::optional<Node> node = Focused();
    return node ? a11y().Name(*node).value_or(QString()) : QString();
  }
  // Whether the keyboard is on the control named `name` (or on one whose name goes on with a
  // changing figure after ", ").
  bool On(const char* name) {
    const QString now = FocusedName();
    return now == U(name) || now.startsWith(U(name) + U(", "));
  }

  // Presses Tab (Shift+Tab with `back`) and waits for the keyboard to move; false when it did
  // not.
  bool Tab(bool back = false) {
    const std::optional<Node> before = Focused();
    if (!desktop_.x().Key(kTabKeysym,
                          back ? std::optional<uint32_t>(kShiftKeysym) : std::nullopt)) {
      return false;
    }
    return ui::testing::WaitUntil(
        [&] {
          std::optional<Node> now = Focused();
          return now && (!before || now->path != before->path);
        },
        XvfbWindow::kStepLimitMs);
  }
  // Tab (Shift+Tab with `back`) until the keyboard is on the control named `name`; false when
  // `presses` do not bring it there.
  bool TabTo(const char* name, int presses = 30, bool back = false) {
    for (int press = 0; press < presses; ++press) {
      if (On(name)) return true;
      if (!Tab(back)) return false;
    }
    return On(name);
  }
  // Presses Space on the control that has the keyboard.
  bool Press() { return desktop_.x().Key(kSpaceKeysym); }
  bool Type(const std::string& text) {
    for (char c : text) {
      if (!desktop_.x().Key(static_cast<uint32_t>(static_cast<unsigned char>(c)))) return false;
    }
    return true;
  }

  // A node's rectangle in window coordinates.
  std::optional<QRect> Place(const Node& node) {
    std::optional<QRect> at = a11y().Extents(node);
    if (!at) return std::nullopt;
    return at->translated(-window_.frame().topLeft());
  }

  QRgb ring() const { return ring_; }

  // The sides along which the focused control shows its ring, once it has one all round or the
  // step limit has passed; where the control is, in `place`.
  RingSides RingOnFocused(QRect* place = nullptr) {
    RingSides sides;
    ui::testing::WaitUntil(
        [&] {
          std::optional<Node> node = Focused();
          std::optional<QRect> at = node ? Place(*node) : std::nullopt;
          if (!at) return false;
          if (place != nullptr) *place = *at;
          sides = RingOf(window_.Grab(), *at, ring_);
          return sides.Whole();
        },
        XvfbWindow::kStepLimitMs);
    return sides;
  }

  // Whether the keyboard comes to the control named `name` and its ring shows above and below
  // it, no key pressed for it.
  ::testing::AssertionResult OnWithRing(const char* name) {
    if (!ui::testing::WaitUntil([&] { return On(name); }, XvfbWindow::kStepLimitMs)) {
      return ::testing::AssertionFailure() << "the keyboard is on '" << FocusedName().toStdString()
                                           << "', not on " << name << "\n"
                                           << Tree();
    }
    const RingSides sides = RingOnFocused();
    if (sides.top && sides.bottom) return ::testing::AssertionSuccess();
    (void)ui::testing::SaveArtifact(window_.Grab(), std::string("xvfb-keyboard-no-ring-") + name);
    return ::testing::AssertionFailure()
           << "no focus ring around " << name << ": " << SidesText(sides);
  }

  // The notice (an alert) saying `text`, once it shows within `limit_ms`.
  std::optional<Node> Notice(const char* text, int limit_ms = XvfbWindow::kStepLimitMs) {
    std::optional<Node> notice;
    ui::testing::WaitUntil(
        [&] {
          return (notice = a11y().FindRole(window_.app(), "alert message", U(text))).has_value();
        },
        limit_ms);
    return notice;
  }

  // Whether nothing named `name` shows, within the step limit.
  bool Gone(const char* name) {
    return ui::testing::WaitUntil([&] { return !a11y().Find(window_.app(), U(name)); },
                                  XvfbWindow::kStepLimitMs);
  }

  // The window's accessibility tree as far as it shows (role, name, focus), for a failure.
  std::string Tree() {
    std::string out;
    std::function<void(const Node&, int)> add = [&](const Node& node, int depth) {
      if (depth > 40 || !a11y().HasState(node, Registry::kStateShowing)) return;
      out += std::string(2 * depth, ' ') + a11y().RoleName(node).value_or("?").toStdString() +
             " '" + a11y().Name(node).value_or("?").toStdString() + "'" +
             (a11y().HasState(node, Registry::kStateFocused) ? " focused" : "") + "\n";
      for (const Node& child : a11y().Children(node)) add(child, depth + 1);
    };
    for (const Node& child : a11y().Children(window_.app())) add(child, 0);
    // The objects that say they have the keyboard, shown or not.
    out += "focused:";
    for (const Node& node : a11y().WithState(window_.app(), Registry::kStateFocused)) {
      out += " '" + a11y().Name(node).value_or("?").toStdString() + "'" +
             (a11y().HasState(node, Registry::kStateShowing) ? "" : " (hidden)");
    }
    return out + "\n";
  }

  Registry& a11y() { return window_.a11y(); }

 private:
  TestDesktop& desktop_;
  XvfbWindow& window_;
  QRgb ring_;
};

}  // namespace vantora::window::xtest
