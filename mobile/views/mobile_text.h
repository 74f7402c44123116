// The mobile views' texts are UTF-8 in their sources; Q makes the QString of one.
#pragma once

#include <QString>
#include <string_view>

namespace vantora::mobile::views {

inline QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace vantora::mobile::views
