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

// The host's engine-level check of a profile parsed by HostProfileCodec (the controller's
// `Validate`): the profile compiled for its engine, the engine found in `engines` by its build
// record (a record that cannot be read fails with that read error; one that does not decode or
// names another engine, or a digest that does not match, with "engine_binary_verification_failed")
// and the compiled configuration run through the core's own test mode, its private folder under
// `work_root`.
host::ProfileOpFn NativeProfileValidator(std::filesystem::path engines,
                                         std::filesystem::path work_root);

// The profile store in `dir` as the control server's store (the folder is created when
// missing; it must be absolute).
Result<std::shared_ptr<host::ProfileStore>> OpenHostProfileStore(const std::filesystem::path& dir);

}  // namespace vantora::core
