#include "client/runtime/cmd/vantora-core/local_profile.h"

#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::core {

Result<std::filesystem::path> profileStoreDir() {
  Result<std::filesystem::path> roaming =
      platform::KnownFolder(platform::KnownFolderId::kRoamingAppData);
  if (!roaming) return roaming.error();
  if (!roaming->is_absolute()) return Error("profile_store_path_required");
  return *roaming / "Vantora" / "profiles";
}

host::Response localProfileRequest(std::string_view /*method*/, int /*input_fd*/,
                                   std::string_view /*profile_id*/) {
  host::Response reply;
  reply.id = "cli";
  // The profile store is not part of this build yet; every local method finds it unavailable
  // before looking at its input.
  reply.error = "profile_store_unavailable";
  return reply;
}

}  // namespace vantora::core
