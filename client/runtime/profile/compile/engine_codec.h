// The engine manager's view of the profile library: a parsed profile as the engine view the
// manager keeps (its canonical encoding parses back to the same profile), and the manager's codec
// over the strict parser and the native compiler.
#pragma once

#include <memory>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profile/profile.h"
#include "client/runtime/profileview/profile_view.h"

namespace vantora::profile {

// The engine view of `parsed`; "invalid_profile" when it cannot be encoded.
Result<engine::EngineProfile> EngineProfileView(const Profile& parsed);

// The engine manager's codec over Parse, CompileRuntime and HealthHost.
std::shared_ptr<const engine::ProfileCodec> NewEngineProfileCodec();

}  // namespace vantora::profile
