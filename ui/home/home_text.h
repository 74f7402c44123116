// The home screen's texts are UTF-8 literals in its sources; Tx makes the QString of one.
#pragma once

#include <QString>

namespace vantora::ui::home {

inline QString Tx(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace vantora::ui::home
