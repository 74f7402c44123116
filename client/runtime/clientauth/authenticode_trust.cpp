/*
 * Decides whether a program file is signed by the pinned signer. The file's own check comes first
 * and is final when it accepts or refuses the signature; when it fails in another way, a
 * PowerShell run gives a second opinion. That run gets the digest in its script text and the file
 * path through its environment, and it can only raise the verdict to trusted, because a failed run
 * leaves it unknown. The other verdict functions pass through AuthenticodeTrustedWith and only
 * supply the digest or the first check.
 */
#include "client/runtime/clientauth/authenticode_trust.h"

#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/winsign/winsign.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/run_bounded.h"

namespace vantora::host {

// The comparison with -cne minds case and the computed digest is lower-case hex, so a pin in
// capitals could not match. The pin goes between single quotes without escaping, which is why the
// caller has to check its shape first.
std::string PowerShellSignatureScript(std::string_view pin) {
  return "$ErrorActionPreference = 'Stop'\n"
         "Import-Module -Name (Join-Path $env:SystemRoot "
         "'System32\\WindowsPowerShell\\v1.0\\Modules\\Microsoft.PowerShell.Security\\"
         "Microsoft.PowerShell.Security.psd1')\n"
         "$signature = Get-AuthenticodeSignature -LiteralPath $env:VANTORA_VERIFY_FILE\n"
         "if ($signature.SignatureType -ne 'Authenticode' -or "
         "$null -eq $signature.SignerCertificate -or "
         "($signature.Status -ne 'Valid' -and $signature.Status -ne 'UnknownError')) { exit 1 }\n"
         "$sha = [System.Security.Cryptography.SHA256]::Create()\n"
         "$digest = -join ($sha.ComputeHash($signature.SignerCertificate.RawData) | "
         "ForEach-Object { $_.ToString('x2') })\n"
         "if ($digest -cne '" +
         std::string(pin) +
         "') { exit 1 }\n"
         "[Console]::Out.Write('OK')";
}

bool authenticodeTrustedPowerShell(const Context& ctx, const std::filesystem::path& path,
                                   std::string_view pinned_sha256, Duration limit) {
  // The digest becomes part of a script: only the exact shape of a digest may get there.
  if (!ids::IsLowerHex(pinned_sha256, 64)) return false;
  const std::filesystem::path system = platform::SystemFolder();
  platform::SpawnOptions options;
  options.exe = system / "WindowsPowerShell" / "v1.0" / platform::ExecutableName("powershell.exe");
  options.argv = {options.exe.string(), "-NoLogo",  "-NoProfile",
                  "-NonInteractive",    "-Command", PowerShellSignatureScript(pinned_sha256)};
  // The path travels as a variable and not as script text, so a quote or a dollar sign in a file
  // name cannot change what the script does.
  options.environment = std::vector<std::string>{
      "SystemRoot=" + system.parent_path().string(),
      "VANTORA_VERIFY_FILE=" + path.string(),
  };
  options.stderr_spec.mode = platform::OutputMode::kDiscard;
  // Its own group, so a run that is killed takes whatever it started along.
  options.new_process_group = true;
  // Exit code 0 alone is not enough: the output must be exactly OK, which the script prints in its
  // last statement, without a line end.
  Result<platform::BoundedRun> run = platform::RunBounded(ctx, std::move(options), limit);
  return run && !run->timed_out && run->exit.exit_code == 0 && run->stdout_text == "OK";
}

SignerVerdict AuthenticodeTrustedWithPin(const Context& ctx, const std::filesystem::path& path,
                                         std::string_view pinned_sha256) {
  return AuthenticodeTrustedWith(ctx, path, pinned_sha256, winsign::VerifyAuthenticode);
}

SignerVerdict AuthenticodeTrustedWith(const Context& ctx, const std::filesystem::path& path,
                                      std::string_view pinned_sha256, const SignatureCheck& check) {
  Status verified = check(path, pinned_sha256);
  if (verified) return SignerVerdict::kTrusted;
  // A refused signature ends here; asking PowerShell after it could turn a refused file into a
  // trusted one.
  if (winsign::IsSignatureInvalid(verified.error())) return SignerVerdict::kUntrusted;
  return authenticodeTrustedPowerShell(ctx, path, pinned_sha256) ? SignerVerdict::kTrusted
                                                                 : SignerVerdict::kUnknown;
}

SignerVerdict authenticodeTrusted(const Context& ctx, const std::filesystem::path& path) {
  return AuthenticodeTrustedWithPin(ctx, path, winsign::PinnedSignerSha256());
}

SignerVerifier AuthenticodeVerifier(std::string pinned_sha256) {
  return [pin = std::move(pinned_sha256)](const Context& ctx, const std::filesystem::path& path) {
    return AuthenticodeTrustedWithPin(ctx, path, pin);
  };
}

}  // namespace vantora::host
