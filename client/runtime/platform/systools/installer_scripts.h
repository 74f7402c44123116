// The "powershell" stand-in's part for the UI's installer launch: the two scripts the UI sends,
// recognised by what they do and carried out on the emulated machine with the values written in
// them (folder names, access list, file name, pin, switches), so a change of the script's text
// changes what the stand-in does.
//
//   launcher  "-Command <script>" that reads $env:VANTORA_INSTALLER_PATH and
//             $env:VANTORA_INSTALLER_SHA256: FILE_NOT_FOUND (exit 2) unless the path is a regular
//             file and the digest 64 hexadecimal digits; the payload {"source", "sha256"}
//             (UTF-16LE, Base64) put in place of the elevated script's "__PAYLOAD__", the whole
//             text encoded the same way, and Windows PowerShell from the system folder started
//             elevated with "-EncodedCommand", through the platform's elevated start
//             (elevated_run.h): the elevation prompt is answered from the machine's dialogs.json
//             ({"elevation": "accept"}; anything else, or no entry, is a declined prompt:
//             CANCELLED, exit 1223); root starts the elevated process itself, any other account
//             through the machine's elevation service, and without one gets the system's refusal
//             (exit 1). The launcher waits for the elevated process and ends with its exit code.
//             What the elevated process writes goes to <machine root>/tools/elevated.log, as its
//             own console window would show it.
//   elevated  "-EncodedCommand <Base64 of UTF-16LE>" holding the script that stages and runs the
//             installer: the staging folder ('UpdateStaging' in the product's folder of
//             ProgramData) made when missing and refused when it or the product's folder is a
//             link (STAGING_REPARSE_POINT); the script's access list set on it; a subfolder named
//             by a new GUID (32 hexadecimal digits) with the same list; the payload's source
//             copied into it (opened without following a link; a regular file of at most 128 MiB)
//             under the script's file name; its SHA-256 compared with the payload's
//             (HASH_MISMATCH) and its signature read as Get-AuthenticodeSignature reads it: status
//             Valid or UnknownError, a signer whose certificate's SHA-256 equals the pin the
//             script compares with (SIGNATURE_MISMATCH); then the copy run as the machine runs a
//             Windows image with the script's switches, its exit code the script's. The subfolder
//             is removed at the end whatever happened. Any refusal: its word on standard error,
//             exit 1.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/platform/systools/sc_tool.h"

namespace vantora::platform {

// The outcome of `powershell <args>` when the arguments carry one of the two installer scripts;
// none for any other script.
std::optional<ToolOutput> RunInstallerScript(const std::vector<std::string>& args);

// Windows PowerShell's encoded form of a script ("-EncodedCommand") or of the launcher's payload
// ([Text.Encoding]::Unicode in Base64): the text as UTF-16LE, in Base64.
std::string EncodePowerShellText(std::string_view text);
// The text `encoded` holds; nothing unless it is that form exactly (strict Base64 without
// blanks, whole UTF-16 code units, no lone surrogate).
std::optional<std::string> DecodePowerShellText(std::string_view encoded);

}  // namespace vantora::platform
