/*
 * Starts a program in a user's session with medium integrity and no elevation. launchUserUI checks
 * its parameters, fetches the session user's token, compares its SID with the owner's, and has
 * mediumUserToken pick the token whose environment and user the new process gets. After the start
 * it applies the same MediumAndNotElevated test to the child's own token. A failed step returns an
 * error at once, so nothing is spawned unless the earlier checks pass.
 */
#include "client/runtime/update/relaunch.h"

#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/update/error_code.h"
#include "client/runtime/update/patterns.h"

namespace vantora::update {
namespace {

// Integrity must equal medium exactly, so a low integrity token is refused as well as a high one.
bool MediumAndNotElevated(const platform::UserToken& token) {
  return !token.elevated && token.integrity == platform::kMediumIntegritySid;
}

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Result<platform::UserToken> mediumUserToken(const platform::UserToken& token) {
  platform::UserToken chosen = token;
  // On Windows a full token is the elevated half of a split administrator logon; its linked token
  // is the filtered half. Other types are kept and must pass the test below as they are.
  if (token.elevation_type == platform::TokenElevationType::kFull) {
    Result<platform::UserToken> linked = platform::LinkedToken(token);
    if (!linked) return CodeError("ui_filtered_token_unavailable");
    chosen = *linked;
  }
  if (!MediumAndNotElevated(chosen)) return CodeError("ui_integrity_not_medium");
  return chosen;
}

Status launchUserUI(uint32_t session, const std::string& owner_sid,
                    const std::filesystem::path& application,
                    const std::filesystem::path& install_root) {
  // Session 0 is where Windows runs services, not a user's desktop.
  if (session == 0 || !FullMatch(owner_sid, UpdatePatterns().sid) || !application.is_absolute() ||
      !install_root.is_absolute()) {
    return CodeError("ui_launch_parameters_invalid");
  }
  Result<platform::UserToken> user = platform::QuerySessionUserToken(session);
  if (!user) return CodeError("ui_session_token_unavailable");
  // Only ever for the user recorded as the installation's owner.
  if (user->user.ToString() != owner_sid) return CodeError("ui_session_user_mismatch");
  Result<platform::UserToken> token = mediumUserToken(*user);
  if (!token) return token.error();
  // Built from the chosen token, not from the session token, which may be the elevated one.
  Result<std::vector<std::string>> env = platform::UserEnvironment(*token);
  if (!env || env->empty()) return CodeError("ui_environment_unavailable");
  // An embedded NUL would cut the path short in a call that takes a C string, naming a different
  // file.
  if (HasNul(application.native())) return CodeError("ui_path_invalid");
  if (HasNul(install_root.native())) return CodeError("ui_workdir_invalid");

  platform::SpawnOptions spawn;
  spawn.exe = application;
  // The program alone, no arguments.
  spawn.argv = {application.string()};
  spawn.environment = std::move(*env);
  spawn.working_dir = install_root;
  // The new group and the job breakaway separate the program from its launcher, so that it can
  // outlive it.
  spawn.new_process_group = true;
  spawn.breakaway_from_job = true;
  spawn.run_as = token->user;
  spawn.stdout_spec.mode = platform::OutputMode::kDiscard;
  spawn.stderr_spec.mode = platform::OutputMode::kDiscard;
  Result<platform::Child> child = platform::Spawn(Context::Background(), std::move(spawn));
  if (!child) return CodeError("ui_process_start_failed");

  // What the process really runs with decides; a wrong token ends it before anything is shown.
  Result<platform::UserToken> started = platform::ProcessToken(child->Pid());
  // A token that cannot be read counts as a failed check, so the child is ended here too; a
  // failure to end it does not replace the reported code.
  if (!started) {
    IgnoreError(child->Terminate());
    return CodeError("ui_token_check_failed");
  }
  if (!MediumAndNotElevated(*started)) {
    IgnoreError(child->Terminate());
    return CodeError("ui_integrity_not_medium");
  }
  return {};
}

}  // namespace vantora::update
