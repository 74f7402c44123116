// A folder of operation records inside the service's data folder (`proxy-closures`,
// `proxy-recovery`), as the record stores use it: an administrator makes it, the stores only
// open it. It is opened by handle from the checked data folder and never reached through its
// path again; the folder and every record in it must be owned by the local system account or
// the Administrators and writable by no other identity, and a record must be a regular file
// with one name, so a planted link, FIFO, device or hard link is never read as a record.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/platform/base/file_handle.h"

namespace vantora::host {

// Why a record could not be read.
enum class RecordRead {
  kOk,
  kMissing,    // no entry of that name
  kUntrusted,  // a link, a folder, a FIFO or anything but a trusted regular file
  kTooLarge,   // more than the cap
  kFailed,     // opening or reading failed
};

struct RecordText {
  RecordRead outcome = RecordRead::kFailed;
  std::string data;
};

class ProxyRecordFolder {
 public:
  // Opens `name` inside the open data folder. Fails (the caller names the code) when it is
  // missing, a link or not a folder, or its owner or access rights are not trusted.
  static Result<ProxyRecordFolder> Open(const fs::Folder& data_root, std::string_view name);

  // The folder's owner and access rights, read again through its handle, are still trusted.
  bool Trusted() const;
  // Every name in the folder.
  Result<std::vector<std::string>> List() const;
  // The whole record `name`, at most `max` bytes.
  RecordText Read(std::string_view name, size_t max) const;
  // True when `name` is a trusted regular file of at most `max` bytes.
  bool TrustedFile(std::string_view name, size_t max) const;
  // Seconds and nanoseconds of the last change of `name`, for ordering records by age.
  Result<std::pair<int64_t, uint32_t>> ModifiedAt(std::string_view name) const;
  // Writes `bytes` to a new temporary file `<temp_prefix><digits>`, flushes it, and moves it to
  // `name` without replacing anything there, with the folder flushed after (write-through). The
  // temporary name is removed on every way out. Fails with the context's end before the move;
  // an existing `name` gives code 183.
  Status Publish(const Context& ctx, std::string_view temp_prefix, std::string_view name,
                 std::string_view bytes) const;
  // Removes `name` and flushes the folder; a missing name counts as removed.
  Status Remove(std::string_view name) const;

  fs::Folder folder() const { return {handle_->native(), path_}; }

 private:
  ProxyRecordFolder(std::shared_ptr<const platform::FileHandle> handle, std::filesystem::path path)
      : handle_(std::move(handle)), path_(std::move(path)) {}

  std::shared_ptr<const platform::FileHandle> handle_;
  std::filesystem::path path_;
};

}  // namespace vantora::host
