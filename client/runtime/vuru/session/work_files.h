// The session's small files in the engine work folder (settings, owner marker, update resume):
// read only when the host itself wrote them, and reached through the open folder alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/file_ops.h"

namespace vantora::vuru {

// Something at a work file's name that the host did not write: a link, a folder, a device, a
// file of another account or one that others may read or write.
inline constexpr std::string_view kVuruWorkFileUntrusted = "vuru_work_file_untrusted";

// The whole file `name` in `dir`, opened without following a link and without waiting on a pipe
// or device under the name. A missing file gives code 2 (fs::IsNotFound); anything the host did
// not write there gives kVuruWorkFileUntrusted and is left unread; more than `max` bytes give
// "vuru_work_file_too_large".
Result<std::string> ReadVuruWorkFile(const fs::Folder& dir, std::string_view name, size_t max);

}  // namespace vantora::vuru
