// Test support: the folder where UI tests leave screenshots and measurements for people to look
// at: VANTORA_ARTIFACT_DIR when set, else test-artifacts/ at the top of the checkout a build folder
// build/<preset> sits in, else test-artifacts/ in the build folder itself (one made elsewhere,
// such as a measured build's in the temporary folder, whose ../.. is no checkout).
#pragma once

#include <cstdlib>
#include <filesystem>

namespace vantora::ui::testing {

inline std::filesystem::path ArtifactDir() {
  if (const char* configured = std::getenv("VANTORA_ARTIFACT_DIR")) return configured;
  const char* binary = std::getenv("VANTORA_BINARY_DIR");
  if (binary == nullptr) return std::filesystem::temp_directory_path() / "test-artifacts";
  const std::filesystem::path build(binary);
  const std::filesystem::path checkout = (build / ".." / "..").lexically_normal();
  std::error_code ignored;
  const bool in_checkout = std::filesystem::exists(checkout / "CMakePresets.json", ignored);
  return ((in_checkout ? checkout : build) / "test-artifacts").lexically_normal();
}

}  // namespace vantora::ui::testing
