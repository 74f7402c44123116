// The "powershell" stand-in: "powershell -NoLogo -NoProfile -NonInteractive -Command <script>"
// runs the scripts the system sends, recognised by what they do rather than executed. So far:
//   signature  the signer check fallback: reads the signature of the file named by
//              VANTORA_VERIFY_FILE (as Get-AuthenticodeSignature would, from "<file>.sig"),
//              exits 1 unless it is intact and its signer's SHA-256 equals the digest the
//              script compares with (-cne '<digest>'), and prints "OK" without a line end.
//              Needs SystemRoot, from which the script imports its module.
//   publisher  the UI's publisher check (the script that compares with $env:VANTORA_VERIFY_PIN):
//              the same reading of the signature, its verdict printed as NOT_AUTHENTICODE,
//              STATUS:<status>, PIN_MISMATCH (exit 1) or OK (exit 0).
//   report     the support report's scripts (report_scripts.h).
//   installer  the UI's installer launcher and the elevated script it starts with
//              -EncodedCommand (installer_scripts.h).
// Installed both as <system folder>/powershell and, where Windows keeps it,
// <system folder>/WindowsPowerShell/v1.0/powershell.
#pragma once

#include <string>
#include <vector>

#include "client/runtime/internal/winsign/winsign.h"
#include "client/runtime/platform/systools/sc_tool.h"

namespace vantora::platform {

// Get-AuthenticodeSignature's Status for what the signature file shows.
std::string_view AuthenticodeStatus(const winsign::SignatureInspection& s);

ToolOutput RunPowershell(const std::vector<std::string>& args);

}  // namespace vantora::platform
