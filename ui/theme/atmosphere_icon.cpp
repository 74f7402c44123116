/*
 * Maps icon names to free functions that stroke the shapes, and runs the chosen one when the item
 * repaints. Drawings() holds the table that both Names() and paint() read, so a new drawing
 * becomes reachable by its entry there. The setters store a value, emit changed() and schedule a
 * repaint; paint() then centres and scales the painter, sets the pen and an empty brush, and calls
 * the drawing. The drawings depend on that setup: they work in grid coordinates, and those that
 * need a fill take its colour from the pen.
 */
#include "ui/theme/atmosphere_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <functional>
#include <map>

namespace vantora::ui::theme {
namespace {

// Each icon is drawn on a 24 × 24 grid with a 2 px pen; the painter is scaled to the item.
using Drawing = std::function<void(QPainter&)>;

void DrawPower(QPainter& p) {
  // QPainter counts angles in sixteenths of a degree, counter-clockwise from three o'clock. The
  // arc starts at 120° and spans 300°, ending at 420° = 60°, so the gap is the 60° around the top
  // where the vertical line passes.
  p.drawArc(QRectF(4.5, 5, 15, 15), 120 * 16, 300 * 16);
  p.drawLine(QPointF(12, 3), QPointF(12, 11));
}

void DrawKey(QPainter& p) {
  p.drawEllipse(QPointF(8, 12), 4, 4);
  // The shaft starts at x = 12, the right edge of the bow (centre 8 plus radius 4), so the two
  // strokes meet without a line inside the ring.
  p.drawLine(QPointF(12, 12), QPointF(21, 12));
  p.drawLine(QPointF(18, 12), QPointF(18, 15.5));
  p.drawLine(QPointF(21, 12), QPointF(21, 15));
}

void DrawSupport(QPainter& p) {
  // The band is the upper half of a circle around (12, 11) with radius 7; it ends at (5, 11) and
  // (19, 11), on the top edges of the two ear cups.
  p.drawArc(QRectF(5, 4, 14, 14), 0, 180 * 16);
  p.drawRoundedRect(QRectF(3.5, 11, 3.5, 6), 1.5, 1.5);
  p.drawRoundedRect(QRectF(17, 11, 3.5, 6), 1.5, 1.5);
  QPainterPath mic;
  // The microphone arm leaves the bottom of the right cup at y = 17 and bends inwards below it.
  mic.moveTo(18.8, 17);
  mic.quadTo(18.8, 20.5, 13.5, 20.5);
  p.drawPath(mic);
}

void DrawGear(QPainter& p) {
  p.drawEllipse(QPointF(12, 12), 3, 3);
  QPainterPath ring;
  // Sixteen points, 22.5° apart, alternate between radius 9 and 7, which gives eight teeth. For
  // example i = 0 is the tip (21, 12) and i = 1 the notch near (18.5, 14.7).
  for (int i = 0; i < 16; ++i) {
    double a = i * M_PI / 8;
    double r = (i % 2 == 0) ? 9 : 7;
    QPointF pt(12 + r * std::cos(a), 12 + r * std::sin(a));
    if (i == 0) {
      ring.moveTo(pt);
    } else {
      ring.lineTo(pt);
    }
  }
  // Joins the last notch (i = 15) back to the first tip; without it one flank would be missing.
  ring.closeSubpath();
  p.drawPath(ring);
}

void DrawSun(QPainter& p) {
  p.drawEllipse(QPointF(12, 12), 4, 4);
  // Eight rays, 45° apart, run from radius 7 to 9.5, which leaves a gap around the disc of radius
  // 4.
  for (int i = 0; i < 8; ++i) {
    double a = i * M_PI / 4;
    p.drawLine(QPointF(12 + 7 * std::cos(a), 12 + 7 * std::sin(a)),
               QPointF(12 + 9.5 * std::cos(a), 12 + 9.5 * std::sin(a)));
  }
}

void DrawMoon(QPainter& p) {
  QPainterPath outer;
  outer.addEllipse(QPointF(12, 12), 8, 8);
  QPainterPath bite;
  bite.addEllipse(QPointF(16, 8.5), 6.5, 6.5);
  // Subtracting the paths leaves a single crescent outline. Drawing the two circles instead would
  // show both in full, as nothing is filled.
  p.drawPath(outer.subtracted(bite));
}

void DrawCheck(QPainter& p) {
  QPainterPath path;
  path.moveTo(5, 12.5);
  path.lineTo(10, 17.5);
  path.lineTo(19, 7);
  p.drawPath(path);
}

void DrawCircle(QPainter& p) { p.drawEllipse(QPointF(12, 12), 8.5, 8.5); }

void DrawChevron(QPainter& p) {
  QPainterPath path;
  path.moveTo(9.5, 6);
  path.lineTo(15.5, 12);
  path.lineTo(9.5, 18);
  p.drawPath(path);
}

void DrawRoute(QPainter& p) {
  p.drawEllipse(QPointF(6, 18), 2.5, 2.5);
  p.drawEllipse(QPointF(18, 6), 2.5, 2.5);
  QPainterPath path;
  // The S-shaped line starts at the right edge of the lower circle (6 + 2.5 = 8.5) and ends at the
  // left edge of the upper one (18 - 2.5 = 15.5), so it never crosses into either ring.
  path.moveTo(8.5, 18);
  path.lineTo(15, 18);
  path.quadTo(19, 18, 19, 14.5);
  path.quadTo(19, 11.5, 15, 11.5);
  path.lineTo(9, 11.5);
  path.quadTo(5, 11.5, 5, 8.5);
  path.quadTo(5, 6, 9, 6);
  path.lineTo(15.5, 6);
  p.drawPath(path);
}

void DrawShield(QPainter& p) {
  QPainterPath path;
  path.moveTo(12, 3);
  path.lineTo(19.5, 6);
  path.lineTo(19.5, 11.5);
  // The two curves mirror each other about x = 12 (19.5 with 4.5, 16.5 with 7.5) and meet in the
  // point at the bottom; a change to one side needs the same change to the other.
  path.cubicTo(19.5, 16, 16.5, 19.5, 12, 21);
  path.cubicTo(7.5, 19.5, 4.5, 16, 4.5, 11.5);
  path.lineTo(4.5, 6);
  path.closeSubpath();
  p.drawPath(path);
}

void DrawSliders(QPainter& p) {
  for (double y : {6.0, 12.0, 18.0}) p.drawLine(QPointF(4, y), QPointF(20, y));
  // Replaces the empty brush set by paint() so the knobs are solid. They come after the tracks, so
  // they cover the lines beneath them.
  p.setBrush(p.pen().color());
  p.drawEllipse(QPointF(15, 6), 2, 2);
  p.drawEllipse(QPointF(8, 12), 2, 2);
  p.drawEllipse(QPointF(13, 18), 2, 2);
}

void DrawRefresh(QPainter& p) {
  // Runs from 60° to 330°, leaving a quarter open on the right. The arrow head is placed by hand
  // around the 60° end, near (15.75, 5.5), so it has to move if the arc does.
  p.drawArc(QRectF(4.5, 4.5, 15, 15), 60 * 16, 270 * 16);
  QPainterPath head;
  head.moveTo(15.5, 3.5);
  head.lineTo(16.3, 6.9);
  head.lineTo(12.8, 7.6);
  p.drawPath(head);
}

// A three-quarter circle: the progress indicator's arc, turned by its holder.
void DrawArc(QPainter& p) { p.drawArc(QRectF(3, 3, 18, 18), 90 * 16, -270 * 16); }

void DrawClock(QPainter& p) {
  p.drawEllipse(QPointF(12, 12), 9, 9);
  QPainterPath hands;
  hands.moveTo(12, 7);
  hands.lineTo(12, 12);
  hands.lineTo(15.5, 14);
  p.drawPath(hands);
}

// An open padlock: the shackle lifted off its right side.
void DrawLockOpen(QPainter& p) {
  p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
  QPainterPath shackle;
  shackle.moveTo(8, 11);
  shackle.lineTo(8, 7.5);
  // Goes clockwise over the top from (8, 7) to (16, 7), around (12, 7). The right end stops 4
  // units above the body's top edge at y = 11, which is what makes the lock look open.
  shackle.arcTo(QRectF(8, 3, 8, 8), 180, -180);
  p.drawPath(shackle);
  // A point drawn with the round-capped pen is a dot as wide as the pen, so it grows with the
  // stroke width.
  p.drawPoint(QPointF(12, 16));
}

// An arrow out of the window, to the upper right: a link that opens elsewhere.
void DrawArrowUpRight(QPainter& p) {
  p.drawLine(QPointF(7, 17), QPointF(17, 7));
  QPainterPath head;
  head.moveTo(9, 7);
  head.lineTo(17, 7);
  head.lineTo(17, 15);
  p.drawPath(head);
}

// A paper plane: sending to the messenger.
void DrawSend(QPainter& p) {
  QPainterPath plane;
  plane.moveTo(3.5, 11);
  plane.lineTo(20.5, 4);
  plane.lineTo(15.5, 20);
  plane.lineTo(11, 13);
  plane.closeSubpath();
  p.drawPath(plane);
  // The fold runs from the inner corner to the nose, both already corners of the outline.
  p.drawLine(QPointF(11, 13), QPointF(20.5, 4));
}

void DrawClose(QPainter& p) {
  p.drawLine(QPointF(6.5, 6.5), QPointF(17.5, 17.5));
  p.drawLine(QPointF(17.5, 6.5), QPointF(6.5, 17.5));
}

void DrawDots(QPainter& p) {
  p.setBrush(p.pen().color());
  // The outline adds half the pen to each radius: at the default 2 units a dot reaches 1.6 + 1 =
  // 2.6, so neighbours 6 apart keep a gap of 0.8. A much wider stroke makes them touch.
  for (double x : {6.0, 12.0, 18.0}) p.drawEllipse(QPointF(x, 12), 1.6, 1.6);
}

void DrawInfo(QPainter& p) {
  p.drawEllipse(QPointF(12, 12), 9, 9);
  p.drawLine(QPointF(12, 11), QPointF(12, 17));
  p.drawPoint(QPointF(12, 7.5));
}

// An arrow down onto a tray: a download.
void DrawDownload(QPainter& p) {
  p.drawLine(QPointF(12, 3.5), QPointF(12, 15));
  QPainterPath head;
  head.moveTo(7, 10.5);
  head.lineTo(12, 15.5);
  head.lineTo(17, 10.5);
  p.drawPath(head);
  QPainterPath tray;
  tray.moveTo(4, 15.5);
  tray.lineTo(4, 20);
  tray.lineTo(20, 20);
  tray.lineTo(20, 15.5);
  p.drawPath(tray);
}

// A triangle with an exclamation mark: something the user must act on.
void DrawWarning(QPainter& p) {
  QPainterPath triangle;
  triangle.moveTo(12, 3.5);
  triangle.lineTo(21, 19.5);
  triangle.lineTo(3, 19.5);
  triangle.closeSubpath();
  p.drawPath(triangle);
  // Round caps lengthen the stem by half the pen: at 2 units it ends at 15 and the dot begins at
  // 15.8, so they stay apart.
  p.drawLine(QPointF(12, 9.5), QPointF(12, 14));
  p.drawPoint(QPointF(12, 16.8));
}

// Two overlapping sheets: copy.
void DrawCopy(QPainter& p) {
  p.drawRoundedRect(QRectF(8.5, 8.5, 11.5, 11.5), 2, 2);
  // Only the part of the rear sheet that sticks out is drawn, as an open path. A full rectangle
  // would show through the front sheet, which has no fill.
  QPainterPath back;
  back.moveTo(15.5, 5.5);
  back.lineTo(15.5, 4);
  back.lineTo(4, 4);
  back.lineTo(4, 15.5);
  back.lineTo(5.5, 15.5);
  p.drawPath(back);
}

// A circular arrow around an arrow up: a new version to install.
void DrawUpdate(QPainter& p) {
  // Runs from 60° round to 360°, so the opening is the upper right sixth of the circle.
  p.drawArc(QRectF(3.5, 3.5, 17, 17), 60 * 16, 300 * 16);
  p.drawLine(QPointF(12, 16), QPointF(12, 8));
  QPainterPath head;
  head.moveTo(9, 11);
  head.lineTo(12, 8);
  head.lineTo(15, 11);
  p.drawPath(head);
}

// A speech bubble: writing to support.
void DrawChat(QPainter& p) {
  QPainterPath bubble;
  bubble.addRoundedRect(QRectF(3.5, 4.5, 17, 12), 3, 3);
  p.drawPath(bubble);
  // The tail starts and ends on the bubble's bottom edge, y = 4.5 + 12 = 16.5, and is left open
  // because that edge already closes it.
  QPainterPath tail;
  tail.moveTo(8, 16.5);
  tail.lineTo(7, 20.5);
  tail.lineTo(12, 16.5);
  p.drawPath(tail);
}

// A pulse line: diagnostics of the connection.
void DrawPulse(QPainter& p) {
  QPainterPath line;
  line.moveTo(3, 12);
  line.lineTo(7.5, 12);
  line.lineTo(10, 6);
  line.lineTo(14, 18);
  line.lineTo(16.5, 12);
  line.lineTo(21, 12);
  p.drawPath(line);
}

// Three bars: the diagnostics console.
void DrawChart(QPainter& p) {
  p.drawLine(QPointF(6, 19), QPointF(6, 12));
  p.drawLine(QPointF(12, 19), QPointF(12, 5));
  p.drawLine(QPointF(18, 19), QPointF(18, 9));
}

void DrawBack(QPainter& p) {
  // All three strokes start at the tip (4.5, 12), so the arrow stays joined at any stroke width.
  p.drawLine(QPointF(4.5, 12), QPointF(19.5, 12));
  p.drawLine(QPointF(4.5, 12), QPointF(10.5, 6));
  p.drawLine(QPointF(4.5, 12), QPointF(10.5, 18));
}

// A picture: a screenshot.
void DrawImage(QPainter& p) {
  p.drawRoundedRect(QRectF(3.5, 5, 17, 14), 2, 2);
  p.drawEllipse(QPointF(9, 10), 1.6, 1.6);
  QPainterPath hill;
  hill.moveTo(4, 17.5);
  hill.lineTo(10, 12.5);
  hill.lineTo(13.5, 15.5);
  hill.lineTo(16, 13.5);
  hill.lineTo(20, 17);
  p.drawPath(hill);
}

// A warning sign in a circle: an error.
void DrawAlert(QPainter& p) {
  p.drawEllipse(QPointF(12, 12), 9, 9);
  p.drawLine(QPointF(12, 7), QPointF(12, 13));
  p.drawPoint(QPointF(12, 16.5));
}

// A plus: something to add.
void DrawPlus(QPainter& p) {
  p.drawLine(QPointF(12, 5.5), QPointF(12, 18.5));
  p.drawLine(QPointF(5.5, 12), QPointF(18.5, 12));
}

// A circle crossed by a bar: what cannot go on.
void DrawBlocked(QPainter& p) {
  p.drawEllipse(QPointF(12, 12), 9, 9);
  p.drawLine(QPointF(7.5, 12), QPointF(16.5, 12));
}

const std::map<QString, Drawing>& Drawings() {
  // Built on the first call and kept for the life of the program, so the returned reference and
  // iterators into it stay valid.
  static const std::map<QString, Drawing> drawings = {
      {"power", DrawPower},     {"key", DrawKey},       {"support", DrawSupport},
      {"gear", DrawGear},       {"sun", DrawSun},       {"moon", DrawMoon},
      {"check", DrawCheck},     {"circle", DrawCircle}, {"chevron", DrawChevron},
      {"route", DrawRoute},     {"shield", DrawShield}, {"sliders", DrawSliders},
      {"refresh", DrawRefresh}, {"dots", DrawDots},     {"info", DrawInfo},
      {"arc", DrawArc},         {"clock", DrawClock},   {"lock-open", DrawLockOpen},
      {"arrow-up-right", DrawArrowUpRight},             {"send", DrawSend},
      {"close", DrawClose},     {"download", DrawDownload}, {"warning", DrawWarning},
      {"copy", DrawCopy},       {"update", DrawUpdate}, {"chat", DrawChat},
      {"pulse", DrawPulse},     {"chart", DrawChart},   {"back", DrawBack},
      {"image", DrawImage},     {"alert", DrawAlert},   {"plus", DrawPlus},
      {"blocked", DrawBlocked}};
  return drawings;
}

}  // namespace

AtmosphereIcon::AtmosphereIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
  // The implicit size equals the grid, so an item without a set size draws one unit per pixel.
  setAntialiasing(true);
  setImplicitSize(24, 24);
}

QStringList AtmosphereIcon::Names() {
  QStringList names;
  // The map is ordered by key, so the names come out sorted, not in the order they are listed in
  // the table.
  for (const auto& [name, drawing] : Drawings()) names << name;
  return names;
}

void AtmosphereIcon::setName(const QString& name) {
  // An unchanged value returns early, so bindings are not notified and nothing is repainted. An
  // unknown name is stored all the same; paint() then draws nothing for it.
  if (name == name_) return;
  name_ = name;
  emit changed();
  update();
}

void AtmosphereIcon::setStrokeWidth(double width) {
  if (width == stroke_width_) return;
  stroke_width_ = width;
  emit changed();
  update();
}

void AtmosphereIcon::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  emit changed();
  update();
}

void AtmosphereIcon::paint(QPainter* painter) {
  auto it = Drawings().find(name_);
  // An unknown or empty name leaves the item blank. The size check also keeps side above zero,
  // which the pen width divides by.
  if (it == Drawings().end() || width() <= 0 || height() <= 0) return;
  double side = std::min(width(), height());
  painter->setRenderHint(QPainter::Antialiasing);
  // Centres the square in a longer item: 40 × 24 gives side 24 and an offset of (8, 0). It must
  // come before the scale, or the offset would be scaled too.
  painter->translate((width() - side) / 2, (height() - side) / 2);
  // The pen is scaled along with the shapes, so a width in pixels is divided by this factor below:
  // 1.5 px at side 48 becomes 0.75 units, and the scale of 2 restores 1.5.
  painter->scale(side / 24, side / 24);
  // The pen is given in the item's pixels when set, else it is 2 units of the grid.
  QPen pen(color_, stroke_width_ > 0 ? stroke_width_ * 24 / side : 2);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter->setPen(pen);
  painter->setBrush(Qt::NoBrush);
  it->second(*painter);
}

}  // namespace vantora::ui::theme
