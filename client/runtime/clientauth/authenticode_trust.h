// The signer check of the admitted client programs: the file's own signature against the
// pinned publisher certificate, and, when that check cannot run, the PowerShell verifier from
// the system folder as a second opinion.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "client/runtime/clientauth/signer_cache.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

// How long the PowerShell verifier may run before it is killed.
inline constexpr std::chrono::seconds kPowerShellVerifyTimeout{30};

// The verdict for `path` with the pinned digest of this build.
SignerVerdict authenticodeTrusted(const Context& ctx, const std::filesystem::path& path);

// The same with another pinned digest: trusted when the signature verifies; untrusted when it
// is refused; otherwise the PowerShell verifier decides, and a verifier that does not say "OK"
// (it refused, failed to start, was killed at its time limit or when `ctx` ended) leaves the
// verdict unknown.
SignerVerdict AuthenticodeTrustedWithPin(const Context& ctx, const std::filesystem::path& path,
                                         std::string_view pinned_sha256);

// The same with the first check replaced (tests make it fail to reach the second opinion).
using SignatureCheck = std::function<Status(const std::filesystem::path&, std::string_view)>;
SignerVerdict AuthenticodeTrustedWith(const Context& ctx, const std::filesystem::path& path,
                                      std::string_view pinned_sha256, const SignatureCheck& check);

// A verifier for signerCache bound to a pinned digest (tests pin their own certificate).
SignerVerifier AuthenticodeVerifier(std::string pinned_sha256);

// Runs <system folder>\WindowsPowerShell\v1.0\powershell.exe with the signature script and an
// environment of exactly SystemRoot and VANTORA_VERIFY_FILE; true exactly when it exits 0 and
// prints "OK". Every failure is false, as is a digest that is not 64 lower-case hex digits. A
// run that outlasts `limit` or `ctx` is killed (with everything it started) and is false.
bool authenticodeTrustedPowerShell(const Context& ctx, const std::filesystem::path& path,
                                   std::string_view pinned_sha256,
                                   Duration limit = kPowerShellVerifyTimeout);

// The script the PowerShell verifier runs for a pinned digest.
std::string PowerShellSignatureScript(std::string_view pinned_sha256);

}  // namespace vantora::host
