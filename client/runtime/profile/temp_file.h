// Finished temporary files for the stores of this package: "<prefix><random digits><suffix>"
// created exclusively in the target folder, written, flushed and closed, ready to be renamed
// over the file they replace. Every step goes through the file operation table of internal/fs.
#pragma once

#include <filesystem>
#include <string_view>

#include "client/runtime/internal/crypto/bytes.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::profile {

// Creates, writes, flushes and closes the file and returns its path. A failed write or flush and
// a failed close are joined into one error; on any failure the name is removed again.
Result<std::filesystem::path> WriteTempFile(const std::filesystem::path& dir,
                                            std::string_view prefix, std::string_view suffix,
                                            crypto::ByteView bytes);

// Renames `temp` over `target` in one step and flushes the folder, so the new name survives a
// power loss (a write-through replace).
Status ReplaceWith(const std::filesystem::path& temp, const std::filesystem::path& target);

}  // namespace vantora::profile
