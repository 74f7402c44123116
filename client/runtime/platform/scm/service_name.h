// The rule for a service name, shared by the emulated service table and the "sc" stand-in that
// reads it: a name, never a path.
#pragma once

#include <string_view>

#include "client/runtime/internal/fs/file_ops.h"

namespace vantora::platform {

// One plain name in a folder (fs::IsPlainName) and, beyond that rule for file names, no "\"
// (the service control manager refuses both path separators in a service name) and no leading
// "." (the table's own temporaries and lock files start with one; no service's table does).
inline bool IsServiceName(std::string_view name) {
  return fs::IsPlainName(name) && name.find('\\') == std::string_view::npos &&
         !name.starts_with('.');
}

}  // namespace vantora::platform
