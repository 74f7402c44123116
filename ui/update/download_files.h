// What the installer download and the Android package download share: the file a record is kept
// under, a downloaded file's length (a regular file, never through a link), and the progress
// texts of the update cards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantora::ui::update {

// The absolute, normalised path: the key of a verified-file record.
std::string AbsolutePathKey(const std::filesystem::path& file);
// The length of a regular file (a link or anything else gives nothing).
std::optional<int64_t> RegularFileLength(const std::filesystem::path& file);
// `fraction` × 100 clamped to 0..100 and truncated.
int ProgressPercent(double fraction);
// "12.5 МБ", or "12.5 МБ / 40.0 МБ" when `total` is 1 or more.
std::string ReceivedMebibytes(int64_t received, int64_t total);

}  // namespace vantora::ui::update
