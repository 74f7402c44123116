// The three profile methods the per-request client serves itself from the signed-in user's
// profile store, without the host.
#pragma once

#include <filesystem>
#include <string_view>

#include "client/runtime/host/protocol.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::core {

// `profiles` in the folder `Vantora` under the user's roaming application data folder; an
// error when that folder cannot be found or is not absolute.
Result<std::filesystem::path> profileStoreDir();

// Serves `save_profile` (document read from `input_fd`), `list_profiles` and `load_profile`
// (the profile `profile_id`). The reply starts as schema 1, id "cli", ok false; failures fill
// `error` only.
host::Response localProfileRequest(std::string_view method, platform::StreamHandle input_fd,
                                   std::string_view profile_id);

// `vantora-core --request` for those three methods: the reply for the profile named by
// VANTORA_PROFILE_ID, printed as one line to `out_fd`; returns the exit code.
int runLocalProfileRequest(std::string_view method, platform::StreamHandle input_fd,
                           platform::StreamHandle out_fd);

}  // namespace vantora::core
