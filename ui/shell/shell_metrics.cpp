/*
 * Gives the views one object to ask for layout numbers, text fitting and focus handling. The
 * numeric methods forward to free functions and copy struct results into maps, whose string keys
 * the views must spell the same way. The methods that take an item work from the live item tree,
 * mostly by walking up its parents, so their answers hold only for the moment of the call. The
 * object keeps no state of its own.
 */
#include "ui/shell/shell_metrics.h"

#include <QFontMetricsF>
#include <QQuickWindow>
#include <QRegularExpression>
#include <cmath>
#include <vector>

#include "ui/shell/keyboard_focus.h"
#include "ui/shell/shell_layout.h"
#include "ui/shell/shell_navigation.h"
#include "ui/theme/reredav_theme.h"

namespace vantora::ui::shell {

// Measures the words at the font's current size and lets FitFontSize scale that size down in
// proportion. Text without words has a widest width of 0 and keeps its font.
QFont FitLongestWord(const QString& text, const QFont& font, double max_width) {
  static const QRegularExpression kSpaces("\\s+");
  const QStringList words = text.split(kSpaces, Qt::SkipEmptyParts);
  QFontMetricsF metrics(font);
  double widest = 0;
  for (const QString& word : words) widest = std::max(widest, metrics.horizontalAdvance(word));
  double size = FontPixelSize(font);
  double fitted = FitFontSize(size, widest, max_width);
  // Returning the font untouched keeps a fractional or point size, which setPixelSize below would
  // replace with whole pixels.
  if (fitted == size) return font;
  QFont out = font;
  // The cast drops the fraction, so rounding cannot make the word too wide again; QFont does not
  // accept a pixel size of 0, hence the minimum of 1.
  out.setPixelSize(std::max(1, int(fitted)));
  return out;
}

bool ChoiceSegmented(const QStringList& labels, const QFont& font, double available) {
  QFontMetricsF metrics(font);
  std::vector<double> widths;
  for (const QString& label : labels) widths.push_back(metrics.horizontalAdvance(label));
  return ChoiceSelectorSegmented(widths, available);
}

QVariantMap ShellMetrics::canvasFor(double width, double height) const {
  ShellCanvas c = CanvasFor(width, height);
  return {{"width", c.width}, {"height", c.height}, {"fixed", c.fixed}};
}

QVariantMap ShellMetrics::pageTransitionAt(double progress, bool reduced_motion) const {
  const theme::PageTransitionFrame frame = theme::PageTransitionAt(progress, reduced_motion);
  return {{"opacity", frame.opacity}, {"offsetFraction", frame.offset_fraction}};
}

int ShellMetrics::pageTransitionMs() const { return theme::kPageTransitionMs; }

bool ShellMetrics::headerIsWide(bool is_desktop, double width) const {
  return HeaderIsWide(is_desktop, width);
}

bool ShellMetrics::bottomBarLabelsShown(double width) const {
  // The desktop has no text scale of its own: text is laid out at 1.0.
  return BottomBarLabelsShown(1.0, width);
}

double ShellMetrics::scaleFor(double width, double height) const { return ScaleFor(width, height); }

double ShellMetrics::backgroundZoom(bool is_desktop, double width, double height) const {
  return is_desktop ? DesktopBackgroundZoom(width, height) : PhoneBackgroundZoom(width, height);
}

QVariantMap ShellMetrics::sectionMetrics(double width) const {
  SectionMetrics m = ApplicationSectionMetrics(width);
  return {{"wide", m.wide},       {"left", m.padding_left},     {"right", m.padding_right},
          {"top", m.padding_top}, {"bottom", m.padding_bottom}, {"titleSize", m.title_size}};
}

QVariantMap ShellMetrics::panelMetrics(double width, double height) const {
  PanelMetrics m = ConnectionPanelMetrics(width, height);
  return {{"wide", m.wide},
          {"horizontal", m.padding_horizontal},
          {"top", m.padding_top},
          {"bottom", m.padding_bottom},
          {"promptTitleSize", m.prompt_title_size},
          {"minBoxHeight", m.min_box_height}};
}

QFont ShellMetrics::fitLongestWord(const QString& text, const QFont& font, double max_width) const {
  return FitLongestWord(text, font, max_width);
}

bool ShellMetrics::choiceSegmented(const QStringList& labels, const QFont& font,
                                   double available) const {
  return ChoiceSegmented(labels, font, available);
}

double ShellMetrics::contentWidth(double available, double max_width) const {
  return ContentWidth(available, max_width);
}

bool ShellMetrics::glassAt(QQuickItem* from) const { return AtmosphereGlassScope::GlassAt(from); }

AtmospherePageScope* ShellMetrics::pageSurfaceAt(QQuickItem* from) const {
  return AtmospherePageScope::Of(from);
}

void ShellMetrics::openSubscription(QQuickItem* from) const {
  if (auto* shell = ApplicationShellState::Of(from)) shell->select(kSubscriptionDestination);
}

void ShellMetrics::openSupport(QQuickItem* from) const {
  if (auto* shell = ApplicationShellState::Of(from)) shell->select(kSupportDestination);
}

QQuickItem* ShellMetrics::scrollingAreaOf(QQuickItem* from) const {
  // The search starts at the parent, so a scrolling area passed as `from` finds the one around it,
  // not itself.
  for (QQuickItem* at = from != nullptr ? from->parentItem() : nullptr; at != nullptr;
       at = at->parentItem()) {
    // Matching by class name needs no private Qt header and also finds derived types such as
    // ListView.
    if (at->inherits("QQuickFlickable")) return at;
  }
  return nullptr;
}

QQuickItem* ShellMetrics::activeFocusIn(QQuickItem* from) const {
  if (from == nullptr || from->window() == nullptr) return nullptr;
  return from->window()->activeFocusItem();
}

void ShellMetrics::returnFocus(QQuickItem* to, int reason) const {
  // Visibility and enabled state include those of the ancestors, so a control on a hidden page is
  // refused as well.
  if (to == nullptr || to->window() == nullptr || !to->isVisible() || !to->isEnabled()) return;
  // An open popup is recognised by its item among the parents of the focused item; taking the
  // focus from there would leave that popup without the keyboard.
  for (const QQuickItem* at = to->window()->activeFocusItem(); at != nullptr;
       at = at->parentItem()) {
    if (at->inherits("QQuickPopupItem")) return;
  }
  to->forceActiveFocus(static_cast<Qt::FocusReason>(reason));
}

double ShellMetrics::noticeTop(QQuickItem* layer, QQuickItem* notice, double width,
                               double height, double margin) const {
  if (layer == nullptr) return 0;
  QQuickItem* used = WindowFocusKeeper::UsedLast(layer->window());
  bool inside_notice = false;
  // The walk begins at the used control itself and is skipped without a notice. If a button inside
  // the notice counted, the notice would move away from its own button.
  for (const QQuickItem* at = used; at != nullptr && notice != nullptr; at = at->parentItem()) {
    inside_notice = inside_notice || at == notice;
  }
  if (used == nullptr || !used->isVisible() || inside_notice) {
    return NoticeTop(layer->height(), height, margin, false, 0, 0);
  }
  // Both rectangles must be in the layer's coordinates, since the control may sit under scaled or
  // scrolled parents.
  const QRectF place = used->mapRectToItem(layer, used->boundingRect());
  const double left = (layer->width() - width) / 2;
  // Only a horizontal overlap counts, and touching edges do not: in a layer 1000 wide, a notice
  // 400 wide spans 300 to 700, and a control ending at 300 is not across. The vertical test is
  // left to NoticeTop.
  const bool across = place.right() > left && place.left() < left + width;
  return NoticeTop(layer->height(), height, margin, across, place.top(), place.bottom());
}

void ShellMetrics::focusInPopup(QQuickItem* popup, QQuickItem* preferred) const {
  if (popup == nullptr || popup->window() == nullptr) return;
  auto usable_inside = [&](QQuickItem* item) {
    // The popup's own item is refused, so a focus chain that leads back to it counts as having no
    // control to offer.
    if (item == nullptr || item == popup || !item->isVisible() || !item->isEnabled()) return false;
    for (const QQuickItem* at = item->parentItem(); at != nullptr; at = at->parentItem()) {
      if (at == popup) return true;
    }
    return false;
  };
  QQuickItem* to = preferred;
  // The popup's item fences its Tab order in: the next item from it is its own first control.
  if (!usable_inside(to)) to = popup->nextItemInFocusChain(true);
  // The item from the chain is checked like the preferred one, as it can be null or lie outside
  // the popup.
  if (!usable_inside(to)) return;
  to->forceActiveFocus(Qt::TabFocusReason);
}

// Multiplies the `scale` properties up to the root: an item at 0.8 in a shell zoomed to 1.5 gives
// 1.2. Entries in an item's `transform` list are not counted.
double ShellMetrics::sceneScale(QQuickItem* from) const {
  double scale = 1;
  for (const QQuickItem* item = from; item != nullptr; item = item->parentItem()) {
    scale *= item->scale();
  }
  return scale;
}

}  // namespace vantora::ui::shell
