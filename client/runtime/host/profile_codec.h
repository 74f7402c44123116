// The profile library as the control server sees it: its codec (parsing and compiling the profile
// of a request, the engine view carried along), the host's engine-level check of a profile and
// the profile store as its per-user store. Every host that serves profiles over the control pipe
// takes them from here.
#pragma once

#include <filesystem>
#include <memory>

#include "client/runtime/host/controller.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profileview/profile_view.h"

namespace vantora::host {

// The control server's codec. A parsed Profile carries its engine view, which
// EngineProfileOf reads back.
ProfileCodec HostProfileCodec();

// The engine view of a profile parsed by HostProfileCodec; "invalid_profile" for any other.
Result<engine::EngineProfile> EngineProfileOf(const Profile& profile);

// The host's engine-level check of a profile parsed by HostProfileCodec (the controller's
// `Validate`): the profile compiled for its engine, the engine found in `engines` by its build
// record (a record that cannot be read fails with that read error; one that does not decode or
// names another engine, or a digest that does not match, with "engine_binary_verification_failed")
// and the compiled configuration run through the core's own test mode, its private folder under
// `work_root`.
ProfileOpFn NativeProfileValidator(std::filesystem::path engines, std::filesystem::path work_root);

// The profile store in `dir` as the control server's store (the folder is created when
// missing; it must be absolute).
Result<std::shared_ptr<ProfileStore>> OpenHostProfileStore(const std::filesystem::path& dir);

}  // namespace vantora::host
