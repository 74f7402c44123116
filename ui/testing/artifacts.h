// Test support: the folder screenshots and figures of UI tests go to, `test-artifacts/` at the
// top of the checkout (or VANTORA_ARTIFACT_DIR), and saving a picture there.
#pragma once

#include <QImage>
#include <QString>
#include <filesystem>
#include <string>

#include "ui/testing/artifact_dir.h"

namespace vantora::ui::testing {

// Saves `image` as <artifact folder>/<name>.png; true when written.
inline bool SaveArtifact(const QImage& image, const std::string& name) {
  std::error_code ignored;
  std::filesystem::create_directories(ArtifactDir(), ignored);
  auto path = ArtifactDir() / (name + ".png");
  return image.save(QString::fromStdString(path.string()));
}

}  // namespace vantora::ui::testing
