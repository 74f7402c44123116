// The profile library seen through the two codecs the host consumes: the control server's
// (parsing and compiling the profile of a request) and the engine manager's (what a proxy core
// needs of a profile). Also the profile store as the control server's per-user store.
#pragma once

#include <filesystem>
#include <memory>

#include "client/runtime/host/controller.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profileview/profile_view.h"

namespace vantora::core {

// The engine manager's codec over the profile library's parser and native compiler.
std::shared_ptr<const engine::ProfileCodec> NewEngineProfileCodec();

// The control server's codec. A parsed host::Profile carries its engine view, which
// EngineProfileOf reads back.
host::ProfileCodec HostProfileCodec();

// The engine view of a profile parsed by HostProfileCodec; "invalid_profile" for any other.
Result<engine::EngineProfile> EngineProfileOf(const host::Profile& profile);

// The profile store in `dir` as the control server's store (the folder is created when
// missing; it must be absolute).
Result<std::shared_ptr<host::ProfileStore>> OpenHostProfileStore(const std::filesystem::path& dir);

}  // namespace vantora::core
