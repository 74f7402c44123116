/*
 * Handles profile loads, saves and listings in-process against a store on disk. The entry point
 * passes the environment's profile id and the input stream to a dispatcher, which opens the store,
 * runs one method and sets the success flag last, so every early return reports failure. Fixed
 * codes replace the underlying errors in the reply.
 */
#include "client/runtime/cmd/vantora-core/local_profile.h"

#include <cstdlib>

#include "client/runtime/cmd/vantora-core/request_client.h"
#include "client/runtime/cmd/vantora-core/request_input.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/profile/store.h"

namespace vantora::core {

Result<std::filesystem::path> profileStoreDir() {
  Result<std::filesystem::path> roaming =
      platform::KnownFolder(platform::KnownFolderId::kRoamingAppData);
  if (!roaming) return roaming.error();
  if (!roaming->is_absolute()) return Error(profile::kErrStorePathRequired);
  return *roaming / "Vantora" / "profiles";
}

host::Response localProfileRequest(std::string_view method, platform::StreamHandle input_fd,
                                   std::string_view profile_id) {
  host::Response reply;
  reply.id = "cli";
  Result<std::filesystem::path> dir = profileStoreDir();
  // A folder error is carried into the store result, so one check covers both. This precedes the
  // method choice: with no store, even an unknown method gets profile_store_unavailable.
  Result<profile::Store> store =
      dir ? profile::NewStore(*dir) : Result<profile::Store>(dir.error());
  if (!store) {
    reply.error = "profile_store_unavailable";
    return reply;
  }
  if (method == "load_profile") {
    Result<std::string> document = store->Load(profile_id);
    if (!document) {
      reply.error = "profile_load_failed";
      return reply;
    }
    reply.profile = std::move(*document);
  } else if (method == "save_profile") {
    // Only a save reads the input stream; loading and listing leave it untouched.
    Result<std::string> input = readProfileInput(input_fd);
    if (!input) {
      reply.error = "invalid_profile";
      return reply;
    }
    Result<profile::Metadata> saved = store->Save(*input);
    // Carries a save error forward, so the check below covers both saving and rendering the
    // metadata.
    Result<std::string> metadata = saved ? saved->JSON() : Result<std::string>(saved.error());
    if (!metadata) {
      reply.error = "profile_save_failed";
      return reply;
    }
    reply.profile = std::move(*metadata);
  } else if (method == "list_profiles") {
    Result<std::vector<profile::Metadata>> list = store->List();
    if (!list) {
      reply.error = "profile_list_failed";
      return reply;
    }
    for (const profile::Metadata& m : *list) {
      reply.profiles.push_back({m.ID, m.Engine, m.Transport});
    }
  } else {
    reply.error = "method_not_found";
    return reply;
  }
  reply.ok = true;
  return reply;
}

int runLocalProfileRequest(std::string_view method, platform::StreamHandle input_fd,
                           platform::StreamHandle out_fd) {
  // getenv gives null for an unset variable, which must not become a string_view, so unset and
  // empty ids look alike.
  const char* profile_id = std::getenv("VANTORA_PROFILE_ID");
  return PrintRequestReply(
      out_fd, localProfileRequest(method, input_fd, profile_id == nullptr ? "" : profile_id));
}

}  // namespace vantora::core
