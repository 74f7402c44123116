// The host token file: the token and one line feed, replaced atomically, readable only by the
// local system account and one user, present exactly while the host serves.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/filesec/security_descriptor.h"

namespace vantora::core {

inline constexpr std::string_view kHostTokenCallerInvalid = "host_token_caller_invalid";
inline constexpr std::string_view kTokenTempPrefix = ".vantora-token-";

// Runs on the open, still empty temporary file before any byte of the token is written.
using TokenSecurityStep = std::function<Status(platform::HandleRef file)>;

// Creates the folder (and parents), writes `token` + "\n" to a new temporary file in it after
// `secure` succeeded on it, and renames it over `path`. On any failure no file is published and
// the temporary file is gone.
Status writeTokenWithSecurity(const Context& ctx, const std::filesystem::path& path,
                              std::string_view token, const TokenSecurityStep& secure);

// "D:P(A;;FA;;;SY)(A;;<right>;;;<grantee>)": for a process running as S-1-5-18 the grantee is
// the pipe user with "FR", else the process's own user with "FA". The grantee must be a user
// account SID in canonical form ("S-1-5-21-" and exactly seven hyphens), else
// "host_token_caller_invalid".
Result<platform::SecurityDescriptor> hostTokenSecurityDescriptor(std::string_view process_sid,
                                                                 std::string_view pipe_user_sid);

// Sets that descriptor's access list on the open file.
Status secureHostTokenWithCaller(platform::HandleRef file, std::string_view process_sid,
                                 std::string_view pipe_user_sid);

// The step the host passes: this process's user and VANTORA_PIPE_USER_SID.
Status secureHostToken(platform::HandleRef file);

}  // namespace vantora::core
