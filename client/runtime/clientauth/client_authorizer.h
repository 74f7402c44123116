// The client check as the control pipe listener takes it: authorizeClient over one signer cache
// for the listener's life, each refusal written to the denial log with its process, image and
// reason, and the signer checks of both client programs started early.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "client/runtime/clientauth/authorize_client.h"
#include "client/runtime/clientauth/denial_logger.h"
#include "client/runtime/clientauth/signer_cache.h"
#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/pipe/pipe_server.h"

namespace vantora::host {

struct ClientAuthorizerOptions {
  // Default: authenticodeTrusted (the build's pinned publisher, PowerShell as second opinion).
  SignerVerifier verifier;
  SignerCacheOptions signer_checks;
  // Default: the host's standard error.
  denialLogger::Output denial_output;
  Clock* clock = nullptr;
  AuthorizeOptions authorize;
};

class ClientAuthorizer {
 public:
  explicit ClientAuthorizer(ClientAuthorizerOptions options = {});

  // The listener's client check: the client's session id, or the refusal as an error (text
  // "unauthorized pipe client: <reason>", code "unauthorized") after its line was logged. A
  // listener using this check logs nothing itself. `ctx` (the listener's life) ends the wait
  // for a signer check that is still running.
  Result<uint32_t> Check(const Context& ctx, const platform::PipeInstance& instance,
                         std::string_view expected_sid);

  // Starts the signer checks of both programs in the host's install folder, once; does nothing
  // when the host's program cannot be found. Call when the listener first waits for a client on
  // the local system account; Check calls it too.
  void PrewarmOnce();

  signerCache& signers() { return *signers_; }

 private:
  AuthorizeOptions authorize_;
  std::unique_ptr<denialLogger> denials_;
  std::once_flag prewarm_once_;
  // Last: its prewarm tasks are joined before the rest goes.
  std::unique_ptr<signerCache> signers_;
};

}  // namespace vantora::host
