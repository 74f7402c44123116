/*
 * Keeps the selected destination and the set of visited pages, and finds the enclosing shell or
 * scope for an item. Changes go through select(), handleBack() included, so the range check and
 * the signal apply to both. Lookups climb the visual parents at each call and cache nothing.
 */
#include "ui/shell/shell_navigation.h"

namespace vantora::ui::shell {
namespace {

template <class T>
T* NearestAbove(const QQuickItem* from) {
  // The walk includes `from` itself, and a null `from` gives null.
  for (QQuickItem* item = const_cast<QQuickItem*>(from); item != nullptr;
       item = item->parentItem()) {
    if (auto* found = qobject_cast<T*>(item)) return found;
  }
  return nullptr;
}

}  // namespace

ApplicationShellState::ApplicationShellState(QQuickItem* parent) : QQuickItem(parent) {}

QVariantList ApplicationShellState::visitedPages() const {
  QVariantList pages;
  for (int page : visited_) pages << page;
  return pages;
}

void ApplicationShellState::select(int index) {
  if (index == selected_ || index < 0 || index >= kDestinationCount) return;
  selected_ = index;
  // The page must be in the set before the signal, because visitedPages shares it and is read
  // again by bindings then.
  visited_.insert(index);
  emit selectedIndexChanged();
}

bool ApplicationShellState::handleBack() {
  if (selected_ == 0) return false;
  select(0);
  return true;
}

ApplicationShellState* ApplicationShellState::Of(const QQuickItem* from) {
  return NearestAbove<ApplicationShellState>(from);
}

void AtmosphereLayout::setIsWide(bool wide) {
  if (wide == wide_) return;
  wide_ = wide;
  emit isWideChanged();
}

bool AtmosphereGlassScope::GlassAt(const QQuickItem* from) {
  const auto* scope = NearestAbove<AtmosphereGlassScope>(from);
  return scope != nullptr && scope->glass();
}

AtmospherePageScope* AtmospherePageScope::Of(const QQuickItem* from) {
  return NearestAbove<AtmospherePageScope>(from);
}

}  // namespace vantora::ui::shell
