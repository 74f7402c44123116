// The objects a QML engine's singletons stand for: the program gives them to the engine before
// loading a view, and each singleton's factory takes its object from the engine that asks, so
// two engines (two windows, or two tests) never share one.
#pragma once

#include <QJSEngine>
#include <QObject>
#include <QVariant>

namespace vantora::ui::theme {

inline void SetEngineInstance(QJSEngine* engine, const char* key, QObject* object) {
  engine->setProperty(key, QVariant::fromValue(object));
}

// The object stays owned by C++: the engine never deletes it.
template <class T>
T* EngineInstance(QJSEngine* engine, const char* key) {
  auto* object = qobject_cast<T*>(engine->property(key).value<QObject*>());
  if (object != nullptr) QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
  return object;
}

}  // namespace vantora::ui::theme
