// Test support: the folder screenshots and figures of UI tests go to, `test-artifacts/` at the
// top of the checkout (or VANTORA_ARTIFACT_DIR), and saving a picture there.
#pragma once

#include <QImage>
#include <QString>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vantora::ui::testing {

inline std::filesystem::path ArtifactDir() {
  if (const char* configured = std::getenv("VANTORA_ARTIFACT_DIR")) return configured;
  const char* binary = std::getenv("VANTORA_BINARY_DIR");
  std::filesystem::path base =
      binary ? std::filesystem::path(binary) / ".." / ".." : std::filesystem::temp_directory_path();
  return (base / "test-artifacts").lexically_normal();
}

// Saves `image` as <artifact folder>/<name>.png; true when written.
inline bool SaveArtifact(const QImage& image, const std::string& name) {
  std::error_code ignored;
  std::filesystem::create_directories(ArtifactDir(), ignored);
  auto path = ArtifactDir() / (name + ".png");
  return image.save(QString::fromStdString(path.string()));
}

}  // namespace vantora::ui::testing
