// Who may be a control pipe client of the service host: the evidence gathered about the
// process at the other end, the rule that judges it, and the refusal it leads to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

// The code every refused client counts as (the control pipe's "unauthorized").
inline constexpr std::string_view kErrUnauthorized = "unauthorized";

// Refusal reasons.
inline constexpr std::string_view kReasonPidUnavailable = "pid_unavailable";
inline constexpr std::string_view kReasonProcessOpenFailed = "process_open_failed";
inline constexpr std::string_view kReasonProcessExited = "process_exited";
inline constexpr std::string_view kReasonProcessChanged = "process_changed";
inline constexpr std::string_view kReasonImageUnavailable = "image_unavailable";
inline constexpr std::string_view kReasonTokenUnavailable = "token_unavailable";
inline constexpr std::string_view kReasonServicePathUnavailable = "service_path_unavailable";
inline constexpr std::string_view kReasonImageNotAllowed = "image_not_allowed";
inline constexpr std::string_view kReasonSessionNotInteractive = "session_not_interactive";
inline constexpr std::string_view kReasonIdentityIncomplete = "identity_incomplete";
inline constexpr std::string_view kReasonSignatureUntrusted = "signature_untrusted";
inline constexpr std::string_view kReasonUserMismatch = "user_mismatch";
inline constexpr std::string_view kReasonImageMismatch = "image_mismatch";

// The admitted client programs, in the order they are tried: the window program and the
// per-request client, each in the host's own install folder.
inline constexpr std::string_view kClientWindowImage = "vantora_client.exe";
inline constexpr std::string_view kClientRequestImage = "vantora-core.exe";

struct clientIdentityEvidence {
  uint32_t PID = 0;
  uint64_t CreationTime = 0;  // Windows file time
  uint32_t SessionID = 0;
  bool Interactive = false;
  std::string SID;
  std::string ExpectedSID;
  std::string ImagePath;
  std::string ExpectedPath;
  bool SignatureTrusted = false;
};

struct clientDenial {
  uint32_t PID = 0;
  std::string Image;  // empty before the image path was read
  std::string Reason;

  // "unauthorized pipe client: <reason>".
  std::string Text() const;
  // As an error: that text, counting as kErrUnauthorized.
  Error AsError() const;
};

// The reason the evidence refuses the client; empty admits. First match wins: incomplete
// identity, a non-interactive session, an untrusted signature, another user, another image.
std::string clientIdentityMismatch(const clientIdentityEvidence& evidence);

// Every "/" becomes "\", then trailing "\" are removed.
std::string normalizeClientIdentity(std::string_view text);

// The admitted program `image` is, joined from `install_folder`; nothing when it is neither.
std::optional<std::filesystem::path> clientImagePath(std::string_view image,
                                                     const std::filesystem::path& install_folder);

// Whether two program paths name the same program. Both are normalised first. On this
// platform file names are case-sensitive and "\" is an ordinary file name character, so the
// comparison is exact and a path holding "\" never matches: a look-alike in another folder or
// under another case is a different file.
bool SameClientImage(std::string_view a, std::string_view b);

// Two SIDs, normalised, equal without regard to case (Unicode simple case folding).
bool SameClientSid(std::string_view a, std::string_view b);

}  // namespace vantora::host
