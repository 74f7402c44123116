/*
 * Reads a small file through an already open folder and hands back its bytes only if the opened
 * object passes each ownership check. The open comes first, and the checks and the read then use
 * that one handle, so renaming or replacing the file afterwards cannot change what was checked.
 * Size is tested twice, on the reported size and on the bytes that came back.
 */
#include "client/runtime/vuru/session/work_files.h"

#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"

namespace vantora::vuru {
namespace {

Error TooLarge(const std::string& shown) {
  return Error::WithText("vuru_work_file_too_large",
                         "vuru_work_file_too_large: " + shown + " is larger than expected");
}

}  // namespace

Result<std::string> ReadVuruWorkFile(const fs::Folder& dir, std::string_view name, size_t max) {
  const std::string shown = dir.Name(std::string(name)).string();
  Result<platform::FileHandle> file =
      platform::OpenInFolder(platform::HandleRef(dir.handle), name,
                             {.access = platform::FileAccess::kRead, .never_block = true});
  if (!file) {
    // Only a refused link becomes untrusted here; other open errors, a missing file among them,
    // keep their own code.
    if (platform::IsReparseRefused(file.error())) {
      return Error::WithText(std::string(kVuruWorkFileUntrusted),
                             std::string(kVuruWorkFileUntrusted) + ": " + shown + " is a link");
    }
    return file.error();
  }
  Result<platform::FileInfo> info = platform::Info(*file);
  if (!info) return info.error();
  // One link only: a second name could be a hard link another account made to its own file.
  if (info->type != platform::FileType::kRegular || !info->owned_by_caller ||
      info->open_to_others || info->links != 1) {
    return Error::WithText(
        std::string(kVuruWorkFileUntrusted),
        std::string(kVuruWorkFileUntrusted) + ": " + shown + " was not written by this host");
  }
  if (info->size > max) {
    return TooLarge(shown);
  }
  // The file may grow between the look and the read.
  Result<std::string> data = platform::ReadFileAt(*file, 0, max + 1);
  // The read asks for one byte over the limit so that growth shows: with max 100, 101 returned
  // bytes mean the file is too large, where a read of 100 would look like a whole file.
  if (data && data->size() > max) {
    return TooLarge(shown);
  }
  return data;
}

}  // namespace vantora::vuru
