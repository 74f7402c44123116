/*
 * Binds authorizeClient to one signer cache and one denial log that live as long as the
 * authorizer. A call to Check first makes sure the prewarm has been started, then judges the
 * client, and logs a refusal before returning it as an error.
 */
#include "client/runtime/clientauth/client_authorizer.h"

#include "client/runtime/clientauth/authenticode_trust.h"
#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::host {

ClientAuthorizer::ClientAuthorizer(ClientAuthorizerOptions options)
    : authorize_(std::move(options.authorize)),
      denials_(std::make_unique<denialLogger>(
          options.denial_output ? std::move(options.denial_output) : denialLogger::StandardError(),
          options.clock != nullptr ? *options.clock : Clock::System())),
      signers_(std::make_unique<signerCache>(
          options.verifier ? std::move(options.verifier) : SignerVerifier(authenticodeTrusted),
          options.signer_checks)) {}

void ClientAuthorizer::PrewarmOnce() {
  // The flag is used up even when the host's own path cannot be found, so a later call does not
  // try again; the signer is then first asked when a client needs it.
  std::call_once(prewarm_once_, [this] {
    Result<std::filesystem::path> self =
        authorize_.self_executable ? authorize_.self_executable() : platform::SelfExecutablePath();
    if (self && !self->empty()) signers_->prewarm(self->parent_path());
  });
}

Result<uint32_t> ClientAuthorizer::Check(const Context& ctx, const platform::PipeInstance& instance,
                                         std::string_view expected_sid) {
  PrewarmOnce();
  std::expected<uint32_t, clientDenial> admitted =
      authorizeClient(ctx, instance, expected_sid, *signers_, authorize_);
  if (admitted) return *admitted;
  // The returned error keeps only the reason, so pid and image have to be logged here.
  denials_->Log(admitted.error());
  return admitted.error().AsError();
}

}  // namespace vantora::host
