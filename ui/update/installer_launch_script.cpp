/*
 * Builds the PowerShell text that launches an installer, with the publisher pin filled in. One
 * literal holds both scripts: the launcher, and inside it, as a quoted block, the script that runs
 * elevated. InstallerLauncherScript returns the whole text, and InstallerElevatedScript cuts the
 * inner block out of that same result, so the two cannot drift apart. The pin is set here, while
 * the path and digest are filled in by the launcher when it runs.
 */
#include "ui/update/installer_launch_script.h"

namespace vantora::ui::update {
namespace {

// The launcher, run as the user: it hands the installer to an elevated copy of Windows
// PowerShell that stages it where only the system and administrators can write, checks it again
// and runs it silently. The path and digest reach it through the environment and the elevated
// script only as a Base64 payload inside its encoded command.
constexpr std::string_view kLauncherScript = R"ps(
$ErrorActionPreference = 'Stop'
$path = $env:VANTORA_INSTALLER_PATH
$sha = $env:VANTORA_INSTALLER_SHA256
if (-not (Test-Path -LiteralPath $path -PathType Leaf) -or $sha -notmatch '^[0-9A-Fa-f]{64}$') {
  [Console]::Error.Write('FILE_NOT_FOUND'); exit 2
}
$payload = [Convert]::ToBase64String([Text.Encoding]::Unicode.GetBytes((@{ source = $path; sha256 = $sha } | ConvertTo-Json -Compress)))
$elevated = @'
$ErrorActionPreference = 'Stop'
$p = [Text.Encoding]::Unicode.GetString([Convert]::FromBase64String('__PAYLOAD__')) | ConvertFrom-Json
$root = Join-Path $env:ProgramData 'Vantora'
$staging = Join-Path $root 'UpdateStaging'
New-Item -ItemType Directory -Force -Path $staging | Out-Null
foreach ($f in @($root, $staging)) { if ((Get-Item -LiteralPath $f -Force).Attributes -band [IO.FileAttributes]::ReparsePoint) { throw 'STAGING_REPARSE_POINT' } }
$acl = New-Object Security.AccessControl.DirectorySecurity
$acl.SetSecurityDescriptorSddlForm('D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)')
Set-Acl -LiteralPath $staging -AclObject $acl
$dir = Join-Path $staging ([guid]::NewGuid().ToString('N'))
New-Item -ItemType Directory -Path $dir | Out-Null
try {
  Set-Acl -LiteralPath $dir -AclObject $acl
  $copy = Join-Path $dir 'vantora-vuru-setup.exe'
  Copy-Item -LiteralPath $p.source -Destination $copy
  if ((Get-FileHash -LiteralPath $copy -Algorithm SHA256).Hash.ToLowerInvariant() -ne $p.sha256.ToLowerInvariant()) { throw 'HASH_MISMATCH' }
  $s = Get-AuthenticodeSignature -LiteralPath $copy
  if ($s.SignatureType -ne 'Authenticode' -or ($s.Status -ne 'Valid' -and $s.Status -ne 'UnknownError') -or $null -eq $s.SignerCertificate) { throw 'SIGNATURE_MISMATCH' }
  $h = [Security.Cryptography.SHA256]::Create()
  $d = -join ($h.ComputeHash($s.SignerCertificate.RawData) | ForEach-Object { $_.ToString('x2') })
  if ($d -cne '__PIN__') { throw 'SIGNATURE_MISMATCH' }
  $proc = Start-Process -FilePath $copy -ArgumentList '/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-' -Wait -PassThru
  exit $proc.ExitCode
} finally { Remove-Item -LiteralPath $dir -Recurse -Force -ErrorAction SilentlyContinue }
'@
$encoded = [Convert]::ToBase64String([Text.Encoding]::Unicode.GetBytes($elevated.Replace('__PAYLOAD__', $payload)))
$exe = Join-Path $env:SystemRoot 'System32\WindowsPowerShell\v1.0\powershell.exe'
try {
  $proc = Start-Process -FilePath $exe -Verb runas -ArgumentList ('-NoLogo -NoProfile -NonInteractive -EncodedCommand ' + $encoded) -PassThru
  if ($null -eq $proc) { [Console]::Error.Write('START_FAILED'); exit 3 }
  $proc.WaitForExit()
  exit $proc.ExitCode
} catch [ComponentModel.Win32Exception] {
  if ($_.Exception.NativeErrorCode -eq 1223) { [Console]::Error.Write('CANCELLED'); exit 1223 }
  [Console]::Error.Write($_.Exception.Message); exit 1
} catch { [Console]::Error.Write($_.Exception.Message); exit 1 }
)ps";

// Stands once in the literal, within the elevated script's certificate check. The replacement
// below handles a single occurrence, so a second marker would stay in the script as text.
constexpr std::string_view kPinMarker = "__PIN__";

}  // namespace

// The pin goes in exactly as given. The elevated script compares it by -cne with a digest in
// lower-case hex, so the caller must pass 64 lower-case hex digits without spaces.
std::string InstallerLauncherScript(std::string_view pin) {
  std::string script(kLauncherScript);
  // The marker has to be present: if find returned npos, replace would throw std::out_of_range. A
  // 64-digit pin in place of the 7-character marker makes the script 57 characters longer.
  script.replace(script.find(kPinMarker), kPinMarker.size(), pin);
  return script;
}

// The result still contains __PAYLOAD__, because only the running launcher replaces that marker.
std::string InstallerElevatedScript(std::string_view pin) {
  // These are the delimiters of a single-quoted PowerShell here-string, in which `$` names are
  // left unexpanded for the elevated copy. Both line breaks belong to the delimiters and not to
  // the content. Renaming the variable or changing the spacing in the literal means changing this
  // text too.
  constexpr std::string_view kOpen = "$elevated = @'\n";
  constexpr std::string_view kClose = "\n'@";
  const std::string launcher = InstallerLauncherScript(pin);
  // find gives the position of the opening `$`; adding the 15 characters of kOpen lands on the
  // first character of the inner script.
  const size_t from = launcher.find(kOpen) + kOpen.size();
  // The search for the end starts at `from`, so it finds the first closing delimiter after the
  // opening. No line of the inner script may therefore begin with '@, which would also end the
  // here-string in PowerShell itself.
  return launcher.substr(from, launcher.find(kClose, from) - from);
}

}  // namespace vantora::ui::update
