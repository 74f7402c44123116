// The support screens' texts are UTF-8 literals in their sources; Ru makes the QString of one.
#pragma once

#include <QString>

namespace vantora::ui::support_screen {

inline QString Ru(const char* text) { return QString::fromUtf8(text); }

}  // namespace vantora::ui::support_screen
