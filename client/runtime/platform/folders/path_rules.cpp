/*
 * Compares two paths as text: each is normalized lexically first, then they are matched with only
 * the ASCII letters folded.
 */
#include "client/runtime/platform/folders/path_rules.h"

#include "client/runtime/internal/strings/ascii.h"

namespace vantora::platform {

bool SamePath(const std::filesystem::path& a, const std::filesystem::path& b) {
  return strings::EqualsIgnoreAsciiCase(a.lexically_normal().string(),
                                        b.lexically_normal().string());
}

}  // namespace vantora::platform
