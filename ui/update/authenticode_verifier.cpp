/*
 * Judges who signed a file by running a fixed PowerShell script in a child process with a time
 * limit, then turning its exit code and its one-line output into a reason. The script and
 * verifyDetailed form a small protocol: the words the script writes are the ones compared below,
 * so both must change together. Input is checked before a process is started, and the first step
 * that fails decides the reason.
 */
#include "ui/update/authenticode_verifier.h"

#include <QRegularExpression>
#include <QString>

#include "client/runtime/internal/strings/ascii.h"
#include "ui/update/semver.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/run_bounded.h"
#include "client/runtime/platform/process/system_programs.h"

namespace vantora::ui::update {
namespace {

// The module is loaded by its full path and the cmdlet called by its module-qualified name, so
// another command of the same name is not picked up. An exception ends in exit 1 with no output,
// which the caller reports as exit_code.
constexpr std::string_view kScript = R"ps(
$ErrorActionPreference = 'Stop'
try {
  $module = Join-Path $env:SystemRoot 'System32\WindowsPowerShell\v1.0\Modules\Microsoft.PowerShell.Security\Microsoft.PowerShell.Security.psd1'
  Import-Module -Name $module
  $signature = Microsoft.PowerShell.Security\Get-AuthenticodeSignature -LiteralPath $env:VANTORA_VERIFY_FILE
  if ($signature.SignatureType -ne 'Authenticode' -or $null -eq $signature.SignerCertificate) {
    [Console]::Out.Write('NOT_AUTHENTICODE'); exit 1
  }
  if ($signature.Status -ne 'Valid' -and $signature.Status -ne 'UnknownError') {
    [Console]::Out.Write('STATUS:' + $signature.Status); exit 1
  }
  $sha = [System.Security.Cryptography.SHA256]::Create()
  $digest = -join ($sha.ComputeHash($signature.SignerCertificate.RawData) | ForEach-Object { $_.ToString('x2') })
  if ($digest -cne $env:VANTORA_VERIFY_PIN) { [Console]::Out.Write('PIN_MISMATCH'); exit 1 }
  [Console]::Out.Write('OK'); exit 0
} catch { exit 1 }
)ps";

}  // namespace

std::string_view PublisherCheckScript() { return kScript; }

// The pin is stored as given; a malformed one shows up as invalid_input on each check, not here.
WindowsAuthenticodeVerifier::WindowsAuthenticodeVerifier(std::string pinnedCertificateSha256)
    : pin_(std::move(pinnedCertificateSha256)) {}

PublisherVerificationResult WindowsAuthenticodeVerifier::verifyDetailed(
    const Context& ctx, const std::filesystem::path& file) const {
  // The steady clock keeps durationMs right when the wall clock is changed during the run.
  const auto start = std::chrono::steady_clock::now();
  const auto result = [&](std::string reason, std::optional<int> exit_code = std::nullopt,
                          std::optional<std::string> status = std::nullopt) {
    PublisherVerificationResult r;
    // Derived from the reason, so `ok` and `reason` cannot disagree.
    r.ok = reason == "ok";
    r.reason = std::move(reason);
    r.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    r.exitCode = exit_code;
    r.status = std::move(status);
    return r;
  };
  // The script writes the digest in lower-case hex and compares with the case-sensitive -cne, so
  // an upper-case pin would never match.
  const std::string pin = strings::AsciiLower(strings::TrimAsciiWhitespace(pin_));
  const std::string path = file.string();
  // A NUL ends an environment value, so a path containing one would reach the script cut short and
  // name a different file.
  if (!Sha256Digest::isDigest(pin) || path.empty() || path.find('\0') != std::string::npos) {
    return result("invalid_input");
  }
  // The program comes from the system folder the platform names, never from the search path or
  // a variable of the environment; the script's SystemRoot is set from the same folder.
  const std::filesystem::path system = platform::SystemFolder();
  if (system.empty()) return result("unavailable");
  const platform::SpawnOptions options = platform::SystemPowerShell(
      system, std::string(kScript), {{"VANTORA_VERIFY_FILE", path}, {"VANTORA_VERIFY_PIN", pin}});
  Result<platform::BoundedRun> run = platform::RunBounded(ctx, options, kTimeout);
  if (!run) return result("process_error");
  // Checked before the exit code and the output, so a run that was cut off is never judged by
  // them.
  if (run->timed_out) return result("timeout");
  const int code = run->exit.exit_code;
  const std::string out(strings::TrimAsciiWhitespace(run->stdout_text));
  // Both signs are required: exit code 0 with any other output is not a success.
  if (code == 0 && out == "OK") return result("ok", code);
  if (out == "NOT_AUTHENTICODE") return result("not_authenticode", code);
  if (out == "PIN_MISMATCH") return result("pin_mismatch", code);
  // "STATUS:HashMismatch" with exit code 1 gives signature_status and the status "HashMismatch".
  // The anchors refuse output with anything around that one line.
  static const QRegularExpression status_line(QStringLiteral("^STATUS:([A-Za-z]+)$"));
  const QRegularExpressionMatch m = status_line.match(QString::fromStdString(out));
  if (m.hasMatch()) return result("signature_status", code, m.captured(1).toStdString());
  return result("exit_code", code);
}

}  // namespace vantora::ui::update
