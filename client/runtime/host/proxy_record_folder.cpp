/*
 * Keeps one folder open by handle and reads, lists, publishes and removes record files in it. Open
 * judges the folder through the handle it has just opened, and the object then holds that handle
 * in shared storage, so its copies work on the same open folder. Read opens a file first and
 * judges the opened file before it takes any bytes; TrustedFile puts a cheaper look by name in
 * front of it. Publish writes a temporary file, tests the context and the folder again, and only
 * then moves the file to its name.
 */
#include "client/runtime/host/proxy_record_folder.h"

#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/filesec/trust.h"

namespace vantora::host {
namespace {

// Security that cannot be read counts as untrusted.
bool TrustedSecurityOf(platform::HandleRef handle) {
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(handle);
  return sd && platform::IsTrustedSecurity(*sd);
}

// The reparse bit is tested beside the type, so an entry of the right type that is also a reparse
// point is still refused.
bool IsPlain(const platform::FileInfo& info, platform::FileType type) {
  return info.type == type && (info.attributes & platform::kFileAttributeReparsePoint) == 0;
}

}  // namespace

Result<ProxyRecordFolder> ProxyRecordFolder::Open(const fs::Folder& data_root,
                                                  std::string_view name) {
  // The path serves messages and fs::Folder values; the open below goes by the data folder's
  // handle and the name.
  const std::filesystem::path path = data_root.Name(std::string(name));
  if (data_root.handle == fs::kNoHandle) {
    return Error::WithText("record_folder_untrusted", "no data folder");
  }
  Result<platform::FileHandle> handle =
      platform::OpenInFolder(platform::HandleRef(data_root.handle), name,
                             {.access = platform::FileAccess::kRead, .folder = true});
  if (!handle) return handle.error();
  // Type and security come from the opened handle, so a change of the name after the open cannot
  // alter what is judged.
  Result<platform::FileInfo> info = platform::Info(*handle);
  if (!info || !IsPlain(*info, platform::FileType::kFolder) || !TrustedSecurityOf(*handle)) {
    return Error::WithText("record_folder_untrusted",
                           path.string() + " is not a folder only the system may change");
  }
  return ProxyRecordFolder(std::make_shared<const platform::FileHandle>(std::move(*handle)), path);
}

bool ProxyRecordFolder::Trusted() const {
  Result<platform::FileInfo> info = platform::Info(*handle_);
  return info && IsPlain(*info, platform::FileType::kFolder) && TrustedSecurityOf(*handle_);
}

Result<std::vector<std::string>> ProxyRecordFolder::List() const {
  return platform::ListInFolder(*handle_);
}

RecordText ProxyRecordFolder::Read(std::string_view name, size_t max) const {
  // never_block keeps a FIFO at the name from holding the open until a writer appears.
  Result<platform::FileHandle> file = platform::OpenInFolder(
      *handle_, name, {.access = platform::FileAccess::kRead, .never_block = true});
  if (!file) {
    if (fs::IsNotFound(file.error())) return {RecordRead::kMissing, ""};
    if (platform::IsReparseRefused(file.error())) return {RecordRead::kUntrusted, ""};
    // A folder opened for reading, say, is still something at the name that is no record.
    Result<platform::FileInfo> seen = platform::InfoInFolder(*handle_, name);
    // The failed open is explained by a look at the name: a wrong kind of entry is untrusted,
    // while a plain file, or a look that fails too, stays kFailed.
    if (seen && !IsPlain(*seen, platform::FileType::kRegular)) return {RecordRead::kUntrusted, ""};
    return {RecordRead::kFailed, ""};
  }
  Result<platform::FileInfo> info = platform::Info(*file);
  if (!info) return {RecordRead::kFailed, ""};
  // One name only: a second one could be a hard link another account made to its own file.
  if (!IsPlain(*info, platform::FileType::kRegular) || info->links != 1 ||
      !TrustedSecurityOf(*file)) {
    return {RecordRead::kUntrusted, ""};
  }
  // With max 2048 this asks for 2049 bytes: 2048 returned is a whole record, 2049 is too large.
  Result<std::string> data = platform::ReadFileAt(*file, 0, max + 1);
  if (!data) return {RecordRead::kFailed, ""};
  if (data->size() > max) return {RecordRead::kTooLarge, ""};
  return {RecordRead::kOk, std::move(*data)};
}

bool ProxyRecordFolder::TrustedFile(std::string_view name, size_t max) const {
  Result<platform::FileInfo> seen = platform::InfoInFolder(*handle_, name);
  if (!seen || !IsPlain(*seen, platform::FileType::kRegular) || seen->size > max) return false;
  // The look by name can be out of date by now, so Read judges the opened file again.
  RecordText text = Read(name, max);
  return text.outcome == RecordRead::kOk;
}

Result<std::pair<int64_t, uint32_t>> ProxyRecordFolder::ModifiedAt(std::string_view name) const {
  Result<platform::FileInfo> seen = platform::InfoInFolder(*handle_, name);
  if (!seen) return seen.error();
  // Pairs compare seconds first, so {1000, 9} sorts before {1001, 0}.
  return std::pair<int64_t, uint32_t>{seen->mtime_sec, seen->mtime_nsec};
}

Status ProxyRecordFolder::Publish(const Context& ctx, std::string_view temp_prefix,
                                  std::string_view name, std::string_view bytes) const {
  const fs::Folder dir = folder();
  Result<std::filesystem::path> temp = fs::WriteTempExclusiveAt(dir, temp_prefix, bytes);
  if (!temp) return temp.error();
  Status published = OkStatus();
  // Tested after the write, so a context that ends while the bytes are written leaves no record.
  if (Status done = ctx.Check(); !done) {
    published = done;
  } else if (!Trusted()) {
    published = Error("record_folder_untrusted");
  } else {
    published = fs::PublishNoReplaceAt(dir, *temp, std::string(name));
  }
  // After a successful move the temporary name is gone; otherwise it goes now.
  (void)fs::RemoveFileAt(dir, *temp, /*missing_ok=*/true);
  return published;
}

Status ProxyRecordFolder::Remove(std::string_view name) const {
  const fs::Folder dir = folder();
  // A missing name still goes on to the flush, so a repeat after a failed flush does useful work.
  if (Status s = fs::RemoveFileAt(dir, std::string(name), /*missing_ok=*/true); !s) return s;
  return fs::SyncFolder(dir);
}

}  // namespace vantora::host
