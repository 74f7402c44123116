// Starting the user interface again after an update (or a failed one). The worker runs as
// LocalSystem in session 0, where nobody sees anything; the interface is started on the desktop
// of the user who asked for the update, as that user, at medium integrity and never elevated,
// with that user's own environment, and only for the user recorded as the installation's owner.
// The process started is then checked for exactly that token and ended when it does not carry
// it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/identity/user_token.h"

namespace vantora::update {

// "ui_launch_parameters_invalid", "ui_session_token_unavailable", "ui_session_user_mismatch",
// "ui_token_type_unavailable", "ui_filtered_token_unavailable", "ui_integrity_not_medium",
// "ui_environment_unavailable", "ui_path_invalid", "ui_workdir_invalid",
// "ui_process_start_failed", "ui_token_check_failed".
Status launchUserUI(uint32_t session, const std::string& owner_sid,
                    const std::filesystem::path& application,
                    const std::filesystem::path& install_root);

// The token to start the interface with: the filtered half of an elevated administrator's
// logon, or the user's own token when it is already not elevated and at medium integrity.
Result<platform::UserToken> mediumUserToken(const platform::UserToken& token);

}  // namespace vantora::update
