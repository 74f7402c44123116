#include "ui/shell/subtree_pause.h"

#include <QAbstractAnimation>
#include <QTimer>
#include <unordered_set>

namespace vantora::ui::shell {
namespace {

// Every object below `root`: its QObject children (animations, timers, behaviours) and its
// child items (a loaded page is an item child of its loader, not always a QObject child).
template <class Visit>
void ForEachBelow(QObject* root, std::unordered_set<QObject*>& seen, const Visit& visit) {
  if (root == nullptr || !seen.insert(root).second) return;
  visit(root);
  for (QObject* child : root->children()) ForEachBelow(child, seen, visit);
  if (auto* item = qobject_cast<QQuickItem*>(root)) {
    for (QQuickItem* child : item->childItems()) ForEachBelow(child, seen, visit);
  }
}

// The QML animation types (NumberAnimation, animators, Behavior's animations, …) share a base
// that is not public API; they are recognised by it and driven through their properties.
bool IsQmlAnimation(const QObject* object) { return object->inherits("QQuickAbstractAnimation"); }
// Only a top-level animation may be paused by hand: one inside a group, a behaviour or a
// transition is driven by its owner (and refuses with a warning); those are short and finish.
bool IsOwnedAnimation(const QObject* animation) {
  const QObject* owner = animation->parent();
  return owner != nullptr && (IsQmlAnimation(owner) || owner->inherits("QQuickBehavior") ||
                              owner->inherits("QQuickTransition"));
}
bool IsQmlTimer(const QObject* object) { return object->inherits("QQmlTimer"); }

}  // namespace

void SubtreePause::setTarget(QQuickItem* target) {
  if (target == target_) return;
  if (paused_) Resume();
  target_ = target;
  if (paused_) Pause();
  emit targetChanged();
}

void SubtreePause::setPaused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  if (paused_) {
    Pause();
  } else {
    Resume();
  }
  emit pausedChanged();
}

void SubtreePause::Pause() {
  std::unordered_set<QObject*> seen;
  ForEachBelow(target_.data(), seen, [&](QObject* object) {
    if (IsQmlAnimation(object)) {
      if (IsOwnedAnimation(object)) return;
      if (object->property("running").toBool() && !object->property("paused").toBool()) {
        object->setProperty("paused", true);
        held_animations_.emplace_back(object);
      }
    } else if (auto* animation = qobject_cast<QAbstractAnimation*>(object)) {
      if (animation->state() == QAbstractAnimation::Running) {
        animation->pause();
        held_animations_.emplace_back(object);
      }
    } else if (IsQmlTimer(object)) {
      if (object->property("running").toBool()) {
        object->setProperty("running", false);
        stopped_timers_.emplace_back(object);
      }
    } else if (auto* timer = qobject_cast<QTimer*>(object)) {
      if (timer->isActive()) {
        timer->stop();
        stopped_timers_.emplace_back(object);
      }
    }
  });
}

void SubtreePause::Resume() {
  for (const QPointer<QObject>& object : held_animations_) {
    if (object == nullptr) continue;
    if (auto* animation = qobject_cast<QAbstractAnimation*>(object.data())) {
      if (animation->state() == QAbstractAnimation::Paused) animation->resume();
    } else if (object->property("running").toBool()) {
      object->setProperty("paused", false);
    }
  }
  for (const QPointer<QObject>& object : stopped_timers_) {
    if (object == nullptr) continue;
    if (auto* timer = qobject_cast<QTimer*>(object.data())) {
      timer->start();
    } else {
      object->setProperty("running", true);
    }
  }
  held_animations_.clear();
  stopped_timers_.clear();
}

}  // namespace vantora::ui::shell
