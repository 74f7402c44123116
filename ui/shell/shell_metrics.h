// The shell's layout arithmetic for the views: the QML singleton `ShellMetrics` over
// shell_layout.h, text measuring for the title fitting and the choice selector, and the static
// navigation of pages (`openSubscription`, `openSupport`).
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QFont>
#include <QObject>
#include <QQuickItem>
#include <QStringList>
#include <QVariantMap>

#include "ui/shell/shell_navigation.h"
#include "ui/theme/theme_controller.h"

namespace vantora::ui::shell {

using theme::FontPixelSize;

// `font` with the size that keeps the widest word of `text` (split at runs of white space) within
// `max_width` on one line.
QFont FitLongestWord(const QString& text, const QFont& font, double max_width);

// Whether labels laid out on one line in `font` fit a segmented button in `available`.
bool ChoiceSegmented(const QStringList& labels, const QFont& font, double available);

class ShellMetrics : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit ShellMetrics(QObject* parent = nullptr) : QObject(parent) {}

  // {width, height, fixed}
  Q_INVOKABLE QVariantMap canvasFor(double width, double height) const;
  Q_INVOKABLE bool headerIsWide(bool is_desktop, double width) const;
  Q_INVOKABLE bool bottomBarLabelsShown(double width) const;
  Q_INVOKABLE double scaleFor(double width, double height) const;
  // The background's zoom behind the shell for the space it fills: the desktop's, from the
  // middle of the left edge, or the phone's, from the middle of the top edge.
  Q_INVOKABLE double backgroundZoom(bool is_desktop, double width, double height) const;
  // {wide, left, right, top, bottom, titleSize}
  Q_INVOKABLE QVariantMap sectionMetrics(double width) const;
  // {wide, horizontal, top, bottom, promptTitleSize, minBoxHeight}
  Q_INVOKABLE QVariantMap panelMetrics(double width, double height) const;
  Q_INVOKABLE QFont fitLongestWord(const QString& text, const QFont& font, double max_width) const;
  Q_INVOKABLE bool choiceSegmented(const QStringList& labels, const QFont& font,
                                   double available) const;
  Q_INVOKABLE double contentWidth(double available, double max_width) const;
  // The look of a pushed page whose route animation stands at `progress` (0 covered, 1 in
  // place): {opacity, offsetFraction (of the page's height, downwards)}; and how long the
  // animation runs from end to end.
  Q_INVOKABLE QVariantMap pageTransitionAt(double progress, bool reduced_motion) const;
  Q_INVOKABLE int pageTransitionMs() const;

  // Whether `from` lies in a glass subtree (AtmosphereGlassScope).
  Q_INVOKABLE bool glassAt(QQuickItem* from) const;
  // The page surface `from` lies on, or null.
  Q_INVOKABLE vantora::ui::shell::AtmospherePageScope* pageSurfaceAt(QQuickItem* from) const;
  // Select the subscription (1) or support (2) destination of the shell above `from`; nothing
  // happens without one.
  Q_INVOKABLE void openSubscription(QQuickItem* from) const;
  Q_INVOKABLE void openSupport(QQuickItem* from) const;
  // How much larger than its own size `from` is drawn on the window: the product of its own and
  // its ancestors' scales (the desktop zoom of the shell, for a page's items); 1 for none.
  Q_INVOKABLE double sceneScale(QQuickItem* from) const;
  // The nearest scrolling area (Flickable) that holds `from`, or null.
  Q_INVOKABLE QQuickItem* scrollingAreaOf(QQuickItem* from) const;
  // The item that has the keyboard in the window `from` is shown in; null when there is none.
  Q_INVOKABLE QQuickItem* activeFocusIn(QQuickItem* from) const;
  // Gives the keyboard back to `to` (for `reason`, a Qt::FocusReason) once a popup has closed:
  // not when `to` is gone from view or disabled, nor while another popup holds the keyboard.
  Q_INVOKABLE void returnFocus(QQuickItem* to, int reason) const;
  // The top of a notice `width` × `height` centred across `layer`, `margin` above its bottom,
  // or, when it would cover the control the user used last (the one with the focus, or the one
  // that had it last), above or below that control (NoticeTop); controls inside `notice` itself
  // do not count.
  Q_INVOKABLE double noticeTop(QQuickItem* layer, QQuickItem* notice, double width, double height,
                               double margin) const;
  // Gives the keyboard to a control of the popup whose own item is `popup`, as Tab would, so
  // that the control shows its focus ring however the popup was opened: to `preferred` when it
  // lies in the popup and can take it, else to the first control of the popup's Tab order.
  // Nothing when neither can.
  Q_INVOKABLE void focusInPopup(QQuickItem* popup, QQuickItem* preferred) const;
};

}  // namespace vantora::ui::shell
