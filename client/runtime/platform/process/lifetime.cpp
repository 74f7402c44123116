#include "client/runtime/platform/process/lifetime.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "client/runtime/internal/strings/utf16.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/process/kill_on_close_job.h"
#include "client/runtime/platform/process/named_job.h"

namespace vantora::platform {
namespace {

constexpr std::u16string_view kProxyJobPrefix = u"Global\\Vantora.PrivateProxy.";
constexpr size_t kEpochLength = 32;
constexpr auto kRetiredPoll = std::chrono::milliseconds(20);

Error Code(std::string_view code) { return Error(std::string(code)); }

// Epoch job handles stay open until the process ends: closing the last one would end the
// members, this process among them. Never destroyed for the same reason.
void KeepForever(NamedJob job) {
  static auto* kept = new std::vector<NamedJob>;
  static auto* mu = new std::mutex;
  std::lock_guard lock(*mu);
  kept->push_back(std::move(job));
}

}  // namespace

const Error& ErrProxyEpochActive() {
  static const Error* active = new Error(std::string(kProxyEpochActive));
  return *active;
}

Status OwnChildren() { return JoinNewKillOnCloseJob(/*breakaway_ok=*/true); }

Result<std::u16string> ProxyJobName(std::string_view epoch) {
  if (epoch.size() != kEpochLength) return Code(kProxyEpochInvalid);
  for (char c : epoch) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return Code(kProxyEpochInvalid);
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
    if (job.error().HasWinCode(183)) return Code(kProxyEpochCollision);
    return Code(kProxyContainmentUnconfirmed);
  }
  if (!job->SetLimits(kJobLimitKillOnJobClose) || !job->AssignSelf()) {
    job->Close();
    return Code(kProxyContainmentUnconfirmed);
  }
  auto limits = job->ReadLimits();
  bool proven = limits && *limits == kJobLimitKillOnJobClose;
  // Kept open either way: this process is a member now.
  KeepForever(std::move(*job));
  if (!proven) return Code(kProxyContainmentUnconfirmed);
  return OkStatus();
}

Status VerifyProxyEpochRetired(const Context& ctx, std::string_view epoch) {
  if (ctx.Done()) return Code(kProxyRetirementUnconfirmed);
  auto name = ProxyJobName(epoch);
  if (!name) return name.error();
  auto job = OpenNamedJob(*name, kJobQuery);
  if (!job) {
    if (job.error().WinCode() == 2u && !ctx.Done()) return OkStatus();
    return Code(kProxyRetirementUnconfirmed);
  }
  auto active = job->ActiveProcessCount();
  if (!active || ctx.Done()) return Code(kProxyRetirementUnconfirmed);
  if (*active != 0) return ErrProxyEpochActive();
  return OkStatus();
}

Status WaitProxyEpochRetired(const Context& ctx, std::string_view epoch) {
  for (;;) {
    Status s = VerifyProxyEpochRetired(ctx, epoch);
    if (s || !s.error().Is(ErrProxyEpochActive())) return s;
    if (!SleepFor(ctx, kRetiredPoll)) return Code(kProxyRetirementUnconfirmed);
  }
}

}  // namespace vantora::platform
