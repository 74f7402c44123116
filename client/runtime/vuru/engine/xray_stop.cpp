// Stop of the Xray engine: the console break through the signal helper, the kill after the
// grace period, then the overlay close and the retirement loop that proves the leftovers gone,
// in the order the network cleanup's sequencer gives them.
#include <chrono>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/vuru/adapter/debug_log.h"
#include "client/runtime/vuru/adapter/retirement.h"
#include "client/runtime/vuru/engine/retired.h"
#include "client/runtime/vuru/engine/xray.h"

namespace vantora::vuru {
namespace {

constexpr auto kKilledExitWait = std::chrono::seconds(5);
constexpr auto kRetireInterval = std::chrono::milliseconds(100);

// A successful Status carries no error to read, so it prints as "<nil>"; the timeout log below can
// hold a clean that succeeded beside an absence check that failed.
std::string TextOf(const Status& s) { return s ? std::string("<nil>") : s.error().Text(); }

}  // namespace

// Does nothing without a valid process handle. A failed Terminate is only logged, because callers
// judge by done_, not by this call. The lock keeps retireResources from dropping the handle
// meanwhile.
void VuruXray::KillCore() const {
  std::lock_guard lock(mu_);
  if (!processPin_.valid()) return;
  if (Status killed = processPin_.Terminate(); !killed) {
    vuruLogDebug("vuru_xray_kill failed: " + killed.error().Text());
  }
}

void VuruXray::RunSignalHelper(const Context& ctx, platform::ProcessId pid) const {
  platform::SpawnOptions o;
  o.exe = signal_helper_;
  o.argv = {signal_helper_.string(), std::string(kVuruXraySignalVerb), std::to_string(pid)};
  o.hidden = true;
  o.kill_on_context_end = true;
  o.stdout_spec.mode = platform::OutputMode::kDiscard;
  o.stderr_spec.mode = platform::OutputMode::kDiscard;
  Result<platform::Child> helper = platform::Spawn(ctx, std::move(o));
  if (!helper) {
    vuruLogDebug("vuru_xray_signal start failed: " + helper.error().Text());
    return;
  }
  // Whether the helper confirmed the break does not matter: the grace period and kill follow.
  IgnoreError(platform::Wait(*helper, ctx));
}

// Escalates from the break to the grace period to the kill. Success means the core has exited or
// none was launched; an error means the caller's context ended first or the helper's path could
// not be found.
Status VuruXray::WaitForExit(const Context& ctx) {
  platform::ProcessId pid = 0;
  bool launched = false;
  {
    std::lock_guard lock(mu_);
    launched = launched_;
    pid = pid_;
  }
  if (!launched) return OkStatus();
  if (done_.Fired()) return OkStatus();

  if (signal_helper_.empty()) {
    Result<std::filesystem::path> self = platform::SelfExecutablePath();
    if (!self) return self.error();
    signal_helper_ = *self;
  }
  RunSignalHelper(ctx, pid);

  // The grace context derives from ctx, so this wait ends at the core's exit, the end of the grace
  // period or the end of ctx, whichever comes first.
  ScopedContext grace = WithTimeout(ctx, kVuruXrayStopGrace);
  if (done_.Wait(grace.ctx)) return OkStatus();
  KillCore();
  // A wait on the ended ctx could not see the killed core leave, so a fresh context on the same
  // clock allows up to five seconds.
  if (ctx.Done()) {
    ScopedContext bound = WithTimeout(Context::Background(ctx.clock()), kKilledExitWait);
    IgnoreError(done_.Wait(bound.ctx));  // the caller's context error is the answer either way
    return *ctx.Err();
  }
  if (done_.Wait(ctx)) return OkStatus();
  // ctx ended before the exit was seen, so the kill is tried once more in case the first did not
  // take.
  KillCore();
  return *ctx.Err();
}

Status VuruXray::Stop(const Context& ctx) {
  // Without a confirmed exit neither the overlay nor the marker is touched, so a later Stop can
  // resume: once done_ has fired it goes straight on to retirement.
  if (Status exited = WaitForExit(ctx); !exited) return exited;
  return vuruRetireAfterProcessExit(
      ctx, [this](const Context& c) { return CloseOverlay(c); },
      [this](const Context& c) { return retireResources(c); });
}

Status VuruXray::CloseOverlay(const Context& ctx) {
  if (!protection_) return OkStatus();
  Status closed = protection_->CloseOverlay(ctx);
  if (!closed) {
    vuruLogDebug("Stop CloseOverlay failed (resource retirement continues): " +
                 closed.error().Text());
  }
  return closed;
}

// Repeats until cleaning and the absence check succeed in the same pass. The loop has no attempt
// limit of its own; ctx bounds it, so a one-second context allows about ten pauses of 100 ms.
Status VuruXray::retireResources(const Context& ctx) {
  for (;;) {
    vuruOwner owner;
    bool owns = false;
    {
      std::lock_guard lock(mu_);
      owner = owner_;
      owns = ownsMarker_;
    }
    Status cleaned = cleanup_->cleanResources(ctx, owner.Name, binary_, owns);
    // The placeholder error can reach only the log, since a failed clean supplies the returned
    // cause itself.
    Status absent = cleaned ? verifyAbsent(ctx) : Status(Error("vuru_cleanup_skipped"));
    if (cleaned && absent) {
      // The marker goes last, after the leftovers are proven gone. If its removal fails,
      // ownsMarker_ stays true and a later Stop tries again.
      if (owns) {
        Status removed = fs::RemoveFile(marker_, true);
        if (!removed) {
          vuruLogDebug("Stop remove marker err: " + removed.error().Text());
          return removed;
        }
      }
      std::lock_guard lock(mu_);
      ownsMarker_ = false;
      processPin_ = platform::ProcessHandle();
      return OkStatus();
    }
    // Polling cannot help a failure that waits for a restart, so it is returned at once and
    // unwrapped.
    if (!cleaned && cleanup_->waitsForRestart(cleaned.error())) return cleaned;
    if (!SleepFor(ctx, kRetireInterval)) {
      vuruLogDebug("Stop timeout ctx err: " + TextOf(ctx.Check()) +
                   ", last cleanErr: " + TextOf(cleaned) + ", absentErr: " + TextOf(absent));
      // A failed clean outranks the absence result. If cleaning worked but a route stayed, the
      // cause is the absence error, such as vuru_routes_remain.
      Error cause = cleaned ? absent.error() : cleaned.error();
      return Error::WithCause("vuru_cleanup_unconfirmed", "vuru_cleanup_unconfirmed", cause);
    }
  }
}

Status VuruXray::verifyAbsent(const Context& ctx) {
  if (Status s = ctx.Check(); !s) return s;
  vuruOwner owner;
  bool owns = false;
  {
    std::lock_guard lock(mu_);
    owner = owner_;
    owns = ownsMarker_;
  }
  if (Status s = cleanup_->retirementCheck(ctx, owner.Name, binary_); !s) return s;
  Result<std::vector<platform::InterfaceRow>> interfaces = platform::Interfaces(ctx);
  if (!interfaces) {
    vuruLogDebug("verifyAbsent Snapshot err: " + interfaces.error().Text());
    return interfaces.error();
  }
  // Both address families go into one list. An unreadable table is an error, since treating it as
  // empty would pass for proof that no route remains.
  std::vector<platform::ForwardRow> routes;
  for (platform::IpFamily family : {platform::IpFamily::kIpv4, platform::IpFamily::kIpv6}) {
    Result<std::vector<platform::ForwardRow>> table = platform::ForwardTable(ctx, family);
    if (!table) {
      vuruLogDebug("verifyAbsent GetIpForwardTable2 err: " + table.error().Text());
      return table.error();
    }
    routes.insert(routes.end(), table->begin(), table->end());
  }
  Status result = vuruRetiredResourcesAbsent(owner.Name, owner.LUID, owns, *interfaces, routes);
  if (!result) vuruLogDebug("verifyAbsent vuruResourcesAbsent err: " + result.error().Text());
  return result;
}

}  // namespace vantora::vuru
