// Test support: find Qt Quick items by object name through the visual tree as well as the object
// tree, since items made by a Repeater or a view are children of their visual parent only.
#pragma once

#include <QQuickItem>
#include <QString>
#include <vector>

namespace vantora::ui::testing {

inline void CollectItems(QQuickItem* from, const QString& name, std::vector<QQuickItem*>& out) {
  if (from == nullptr) return;
  if (from->objectName() == name) out.push_back(from);
  for (QQuickItem* child : from->childItems()) CollectItems(child, name, out);
}

// Every item named `name` at or below `root`.
inline std::vector<QQuickItem*> FindItems(QQuickItem* root, const QString& name) {
  std::vector<QQuickItem*> found;
  CollectItems(root, name, found);
  return found;
}

// The first such item, or null.
inline QQuickItem* FindItem(QQuickItem* root, const QString& name) {
  std::vector<QQuickItem*> found = FindItems(root, name);
  return found.empty() ? nullptr : found.front();
}

}  // namespace vantora::ui::testing
