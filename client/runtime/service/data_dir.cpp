/*
 * Opens the service's data folder through the platform check and puts its handle under shared
 * ownership, so copies of a DataDir use one open folder.
 */
#include "client/runtime/service/data_dir.h"

#include "client/runtime/platform/filesec/data_folder.h"

namespace vantora::service {

Result<DataDir> DataDir::Open(const std::filesystem::path& path) {
  Result<platform::FileHandle> folder = platform::EnsureServiceDataFolder(path);
  if (!folder) return folder.error();
  DataDir dir;
  dir.path_ = path;
  dir.handle_ = std::make_shared<const platform::FileHandle>(std::move(*folder));
  return dir;
}

}  // namespace vantora::service
