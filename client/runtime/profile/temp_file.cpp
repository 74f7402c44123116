/*
 * Writes a temporary file readable by its owner only, then moves it over its target, passing each
 * step to internal/fs.
 */
#include "client/runtime/profile/temp_file.h"

#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/write.h"

namespace vantora::profile {

Result<std::filesystem::path> WriteTempFile(const std::filesystem::path& dir,
                                            std::string_view prefix, std::string_view suffix,
                                            crypto::ByteView bytes) {
  return fs::WriteTempExclusive(dir, prefix, crypto::AsString(bytes), fs::FileSharing::kOwnerOnly,
                                suffix);
}

Status ReplaceWith(const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (Status s = fs::Ops().rename_replace(temp, target); !s) return s;
  // The rename has already happened here, so an error from this flush does not mean that the
  // target still holds its old content.
  return fs::SyncFolder(target.parent_path());
}

}  // namespace vantora::profile
