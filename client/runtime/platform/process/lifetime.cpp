/*
 * Ties a group of processes to an epoch string through a named job, so that another process can
 * later ask whether any of them still runs. The owning and the checking side share nothing but the
 * name that ProxyJobName builds. Lower-level errors are folded into a few fixed codes, and
 * retirement is reported only on evidence: a name not found or a count of zero.
 */
#include "client/runtime/platform/process/lifetime.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/utf16.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/process/kill_on_close_job.h"
#include "client/runtime/platform/process/named_job.h"

namespace vantora::platform {
namespace {

constexpr std::u16string_view kProxyJobPrefix = u"Global\\Vantora.PrivateProxy.";
constexpr size_t kEpochLength = 32;
constexpr auto kRetiredPoll = std::chrono::milliseconds(20);

// Epoch job handles stay open until the process ends: closing the last one would end the
// members, this process among them. Never destroyed for the same reason.
void KeepForever(NamedJob job) {
  // Growth of the vector moves the jobs, and a moved-from NamedJob holds no handle, so
  // reallocation closes none.
  static auto* kept = new std::vector<NamedJob>;
  static auto* mu = new std::mutex;
  std::lock_guard lock(*mu);
  kept->push_back(std::move(job));
}

}  // namespace

const Error& ErrProxyEpochActive() {
  static const Error* active = new Error(kProxyEpochActive);
  return *active;
}

Status OwnChildren() { return JoinNewKillOnCloseJob(/*breakaway_ok=*/true); }

Result<std::u16string> ProxyJobName(std::string_view epoch) {
  if (epoch.size() != kEpochLength) return Error(kProxyEpochInvalid);
  for (char c : epoch) {
    // Upper case is refused: job names ignore ASCII case, so two spellings would reach one job.
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return Error(kProxyEpochInvalid);
  }
  std::u16string name(kProxyJobPrefix);
  name += strings::Utf8ToUtf16(epoch);
  return name;
}

Status OwnProxyEpoch(std::string_view epoch) {
  auto name = ProxyJobName(epoch);
  if (!name) return name.error();
  // Generic-all for LocalSystem, the Administrators and this process's own user; protected.
  std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + ProcessUserSid().ToString() + ")";

  auto job = CreateNamedJob(*name, sddl);
  if (!job) {
    if (job.error().HasWinCode(win::kErrorAlreadyExists)) return Error(kProxyEpochCollision);
    return Error(kProxyContainmentUnconfirmed);
  }
  // The limit is set before joining, so this process does not become a member of a job without it,
  // and a failed SetLimits is closed with no member to end.
  if (!job->SetLimits(kJobLimitKillOnJobClose) || !job->AssignSelf()) {
    job->Close();
    return Error(kProxyContainmentUnconfirmed);
  }
  auto limits = job->ReadLimits();
  // Equality rather than a bit test: an extra flag such as breakaway would let children leave the
  // job.
  bool proven = limits && *limits == kJobLimitKillOnJobClose;
  // Kept open either way: this process is a member now.
  KeepForever(std::move(*job));
  if (!proven) return Error(kProxyContainmentUnconfirmed);
  return OkStatus();
}

Status VerifyProxyEpochRetired(const Context& ctx, std::string_view epoch) {
  if (ctx.Done()) return Error(kProxyRetirementUnconfirmed);
  auto name = ProxyJobName(epoch);
  if (!name) return name.error();
  auto job = OpenNamedJob(*name, kJobQuery);
  if (!job) {
    // The context is asked again because it may have ended during the open.
    if (job.error().WinCode() == win::kErrorFileNotFound && !ctx.Done()) return OkStatus();
    return Error(kProxyRetirementUnconfirmed);
  }
  auto active = job->ActiveProcessCount();
  if (!active || ctx.Done()) return Error(kProxyRetirementUnconfirmed);
  if (*active != 0) return ErrProxyEpochActive();
  return OkStatus();
}

Status WaitProxyEpochRetired(const Context& ctx, std::string_view epoch) {
  for (;;) {
    Status s = VerifyProxyEpochRetired(ctx, epoch);
    // Only the active answer is retried; any other error ends the wait at once.
    if (s || !s.error().Is(ErrProxyEpochActive())) return s;
    if (!SleepFor(ctx, kRetiredPoll)) return Error(kProxyRetirementUnconfirmed);
  }
}

}  // namespace vantora::platform
