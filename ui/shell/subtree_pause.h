// A subtree whose animations and timers stand still while it is paused: the shell pauses the
// pages that are not shown, so they spend no frames and no wake-ups behind the selected one.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <vector>

namespace vantora::ui::shell {

// Pauses the subtree of `target` (the item and everything below it).
class SubtreePause : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)
  Q_PROPERTY(bool paused READ paused WRITE setPaused NOTIFY pausedChanged)

 public:
  explicit SubtreePause(QObject* parent = nullptr) : QObject(parent) {}

  QQuickItem* target() const { return target_; }
  // A new target takes the current state: the old one is resumed and the new one paused.
  void setTarget(QQuickItem* target);
  bool paused() const { return paused_; }
  // Pausing holds every running animation of the subtree where it is and stops every running
  // timer; resuming lets exactly those go on (a timer starts its interval afresh). What the
  // subtree itself stopped or started meanwhile is left as it is.
  void setPaused(bool paused);

 signals:
  void pausedChanged();
  void targetChanged();

 private:
  void Pause();
  void Resume();

  QPointer<QQuickItem> target_;
  bool paused_ = false;
  std::vector<QPointer<QObject>> held_animations_;
  std::vector<QPointer<QObject>> stopped_timers_;
};

}  // namespace vantora::ui::shell
