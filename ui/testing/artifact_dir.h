// Test support: the folder where UI tests leave screenshots and measurements for people to look
// at: VANTORA_ARTIFACT_DIR when set, else test-artifacts/ at the top of the source tree.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace vantora::ui::testing {

inline std::filesystem::path ArtifactDir() {
  if (const char* configured = std::getenv("VANTORA_ARTIFACT_DIR")) return configured;
  const char* binary = std::getenv("VANTORA_BINARY_DIR");
  std::filesystem::path base = binary != nullptr ? std::filesystem::path(binary) / ".." / ".."
                                                 : std::filesystem::temp_directory_path();
  return (base / "test-artifacts").lexically_normal();
}

}  // namespace vantora::ui::testing
