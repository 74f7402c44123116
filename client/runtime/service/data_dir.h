// The service's data folder as the service works with it: checked once (created when missing),
// then reached only through the open folder, never through its path again, so a folder swapped
// for a link after the check redirects nothing.
#pragma once

#include <filesystem>
#include <memory>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/platform/base/file_handle.h"

namespace vantora::service {

class DataDir {
 public:
  // No data folder: writers do nothing, readers find nothing.
  DataDir() = default;

  // EnsureServiceDataFolder: the folder and every folder above it must pass the check.
  static Result<DataDir> Open(const std::filesystem::path& path);

  bool empty() const { return handle_ == nullptr; }
  // For texts and for paths handed to other processes only.
  const std::filesystem::path& path() const { return path_; }
  // The open folder; its handle fs::kNoHandle when empty.
  fs::Folder folder() const { return {handle_ ? handle_->native() : fs::kNoHandle, path_}; }
  // The open folder, for the ports; no handle when empty.
  platform::HandleRef handle() const {
    return handle_ ? platform::HandleRef(*handle_) : platform::HandleRef();
  }

 private:
  std::filesystem::path path_;
  std::shared_ptr<const platform::FileHandle> handle_;
};

}  // namespace vantora::service
