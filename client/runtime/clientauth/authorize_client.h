// The identity check of every control pipe client of the service host: the process at the
// other end must be one of the two client programs from the host's own install folder, signed
// by the pinned publisher, still the same process, and running in the interactive session of
// the expected user. The pipe listener calls authorizeClient after each connect.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "client/runtime/clientauth/client_identity.h"
#include "client/runtime/clientauth/signer_cache.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/pipe/pipe_server.h"
#include "client/runtime/platform/process/process_query.h"

namespace vantora::host {

// Windows image paths are at most this many UTF-16 units; longer ones count as unreadable.
inline constexpr size_t kMaxClientImagePath = 32768;

struct AuthorizeOptions {
  // The host's own program, whose folder is the install folder; empty: the running program.
  std::function<Result<std::filesystem::path>()> self_executable;
};

// The client's session id, or the refusal (always with the client's pid when it was read, and
// its image path once known). `ctx` bounds the wait for the signer verdict: when it ends first
// the signature counts as untrusted.
std::expected<uint32_t, clientDenial> authorizeClient(const Context& ctx,
                                                      const platform::PipeInstance& instance,
                                                      std::string_view expected_sid,
                                                      signerCache& signers,
                                                      const AuthorizeOptions& options = {});

// The process creation time as a Windows file time (100 ns units since 1601); an error for a
// handle that names no process.
Result<uint64_t> processCreationTime(const platform::ProcessHandle& process);

// The process's program path; empty paths and paths longer than kMaxClientImagePath fail.
Result<std::string> windowsProcessImage(const platform::ProcessHandle& process);

// The verdict of the second creation-time reading: nothing while the process runs unchanged,
// "process_exited" once it has ended (and its id names nothing else), "process_changed" when
// the time could not be read again or differs.
std::string RecheckReason(uint64_t first, const Result<uint64_t>& again, bool still_running);

}  // namespace vantora::host
