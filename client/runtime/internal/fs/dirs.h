// Folder creation, name removal and folder flushes through the file operation table.
#pragma once

#include <filesystem>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/file_ops.h"

namespace vantora::fs {

// Creates the folder and its missing parents, shared as `sharing` says. Existing folders (reached
// through links) are accepted; an existing non-folder anywhere on the path is an error (code 3).
Status MkdirAll(const std::filesystem::path& path,
                FolderSharing sharing = FolderSharing::kOwnerOnly);

// Removes one name. With `missing_ok` a name that does not exist counts as removed.
Status RemoveFile(const std::filesystem::path& path, bool missing_ok);

// Flushes a folder so that names created, renamed or removed in it survive a power loss.
Status SyncFolder(const std::filesystem::path& folder);

// The same for one name inside an open folder, and for the open folder itself.
Status RemoveFileAt(const Folder& dir, const std::filesystem::path& name, bool missing_ok);
Status SyncFolder(const Folder& dir);

}  // namespace vantora::fs
