/*
 * Turns a connected pipe client into an admitted session id or a refusal with a reason.
 * authorizeClient gathers its facts in a fixed order and returns at the first one it cannot get or
 * accept; the slow signer check starts only after the image path has matched. The creation time is
 * then read again and compared with the first reading, so that the id still means the same
 * process. The gathered facts go as one record to clientIdentityMismatch, which has the last word.
 */
#include "client/runtime/clientauth/authorize_client.h"

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/identity/sessions.h"

namespace vantora::host {
namespace {

// 1601-01-01 to 1970-01-01 in 100 ns units.
constexpr uint64_t kFileTimeEpochOffset = 116444736000000000ull;

std::unexpected<clientDenial> Deny(uint32_t pid, std::string image, std::string_view reason) {
  return std::unexpected(clientDenial{pid, std::move(image), std::string(reason)});
}

}  // namespace

Result<uint64_t> processCreationTime(const platform::ProcessHandle& process) {
  if (!process.valid() || process.StartTicks() == 0) {
    return Error::Win(win::kErrorInvalidHandle, "process handle names no process");
  }
  const auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              process.CreationTime().time_since_epoch())
                              .count();
  // A time at or before 1970 counts as unknown, which also keeps the cast to unsigned below from
  // wrapping.
  if (since_1970 <= 0) return Error::Win(win::kErrorGenFailure, "process creation time unknown");
  // One second after 1970 is 1000000000 ns, which gives 10000000 units and, with the offset,
  // 116444736010000000.
  return static_cast<uint64_t>(since_1970 / 100) + kFileTimeEpochOffset;
}

Result<std::string> windowsProcessImage(const platform::ProcessHandle& process) {
  Result<std::filesystem::path> image = process.ImagePath();
  if (!image) return image.error();
  std::string text = image->string();
  if (text.empty() || text.size() > kMaxClientImagePath) {
    return Error::Win(win::kErrorInsufficientBuffer, "process image path unusable");
  }
  return text;
}

std::string RecheckReason(uint64_t first, const Result<uint64_t>& again, bool still_running) {
  // Take a first reading of 500. While running, a second 500 gives no reason, and 700 or an error
  // gives the changed reason. Once ended, 500 or an error gives the exited reason, and 700 the
  // changed one, because the id now names another process.
  const bool same = again && *again == first;
  if (!still_running) {
    // Gone, and its id either names nothing or still names the ended process itself.
    return !again || same ? std::string(kReasonProcessExited) : std::string(kReasonProcessChanged);
  }
  return same ? std::string() : std::string(kReasonProcessChanged);
}

std::expected<uint32_t, clientDenial> authorizeClient(const Context& ctx,
                                                      const platform::PipeInstance& instance,
                                                      std::string_view expected_sid,
                                                      signerCache& signers,
                                                      const AuthorizeOptions& options) {
  // 1. Process id.
  Result<platform::PipePeerInfo> peer = instance.Client();
  if (!peer || peer->pid <= 4) return Deny(0, "", kReasonPidUnavailable);
  const auto pid = static_cast<uint32_t>(peer->pid);
  // 2. The process itself (proven to be the peer, not a later process with its id).
  Result<platform::ProcessHandle> process = instance.OpenClientProcess();
  if (!process) return Deny(pid, "", kReasonProcessOpenFailed);
  // 3, 4. Creation time, still running.
  Result<uint64_t> created = processCreationTime(*process);
  if (!created || *created == 0) return Deny(pid, "", kReasonProcessExited);
  if (!process->Running()) return Deny(pid, "", kReasonProcessExited);
  // 5. Image.
  Result<std::string> image = windowsProcessImage(*process);
  if (!image) return Deny(pid, "", kReasonImageUnavailable);
  // 6. The user the process runs as.
  Result<platform::Sid> user = process->UserSid();
  if (!user) return Deny(pid, *image, kReasonTokenUnavailable);
  const platform::Sid client_sid = *user;
  // 7. The install folder.
  Result<std::filesystem::path> self =
      options.self_executable ? options.self_executable() : platform::SelfExecutablePath();
  if (!self || self->empty()) return Deny(pid, *image, kReasonServicePathUnavailable);
  // 8. One of the admitted programs.
  std::optional<std::filesystem::path> admitted = clientImagePath(*image, self->parent_path());
  // The signer is asked about the path built from the install folder, not about the text the
  // process reported.
  if (!admitted) return Deny(pid, *image, kReasonImageNotAllowed);
  // 9. Its signer (may take seconds: the recheck below catches what happened meanwhile).
  const bool signature_trusted = signers.trusted(ctx, *admitted);
  // 10. The same process, still running.
  Result<uint64_t> again = Error::Win(win::kErrorInvalidParameter, "process gone");
  // The id is opened afresh, so a process that has taken it over shows up with its own creation
  // time, while Running below asks the first handle. When the open fails, the error set above
  // stands for the missing second reading.
  if (Result<platform::ProcessHandle> reopened = platform::OpenProcess(peer->pid); reopened) {
    again = processCreationTime(*reopened);
  }
  if (std::string reason = RecheckReason(*created, again, process->Running()); !reason.empty()) {
    return Deny(pid, *image, reason);
  }
  // 11. The interactive session of that user.
  Result<uint32_t> session = instance.ClientSessionId();
  if (!session || *session == 0) return Deny(pid, *image, kReasonSessionNotInteractive);
  Result<platform::Sid> session_user = platform::SessionUserSid(*session);
  // This compares the session's user with the process's user; whether that is the expected user is
  // decided later from the evidence.
  if (!session_user || *session_user != client_sid) {
    return Deny(pid, *image, kReasonSessionNotInteractive);
  }
  // 12. The evidence as a whole.
  clientIdentityEvidence evidence;
  evidence.PID = pid;
  evidence.CreationTime = *created;
  evidence.SessionID = *session;
  // Session 0 and sessions of another user were refused above, so this holds by now.
  evidence.Interactive = true;
  evidence.SID = client_sid.ToString();
  evidence.ExpectedSID = std::string(expected_sid);
  evidence.ImagePath = *image;
  evidence.ExpectedPath = admitted->string();
  // A failed signer check takes effect only here, so a client that has meanwhile exited or changed
  // is reported with that reason instead.
  evidence.SignatureTrusted = signature_trusted;
  if (std::string reason = clientIdentityMismatch(evidence); !reason.empty()) {
    return Deny(pid, *image, reason);
  }
  // 13.
  return *session;
}

}  // namespace vantora::host
