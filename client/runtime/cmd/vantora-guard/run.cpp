/*
 * Carries out one pass as a chain of steps that stops at the first failure, filling the report on
 * the way so that it shows how far the run came. Both modes load the guard journal, count the
 * native guards and inspect the recorded one. A release first passes its preconditions and takes
 * the owner lease, then ends by retiring the guard through the controller. The lease is held from
 * the preconditions until the steps have returned, and closing it is the last thing that can still
 * fail the run.
 */
#include "client/runtime/cmd/vantora-guard/run.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "client/runtime/cmd/vantora-guard/network_recovery.h"
#include "client/runtime/cmd/vantora-guard/preconditions.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/controller.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/owned_backend.h"
#include "client/runtime/networkhost/dns/watched_journal.h"
#include "client/runtime/networkhost/recovery/gate.h"
#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::guardtool {

namespace {

namespace crashguard = networkhost::crashguard;
namespace ownership = networkhost::ownership;
namespace recovery = networkhost::recovery;
namespace dns = networkhost::dns;
namespace filter = networkhost::filter;

// Sets the report's code and hands the error back, so a failing step does both in one return
// statement.
Error Blocked(GuardReport& report, std::string_view blocker, Error error) {
  report.blocker = std::string(blocker);
  return error;
}

// Serves a single run. It keeps references to the context, report and steps, and a view of the
// confirmation, so the caller's objects must outlive it.
class GuardRun {
 public:
  GuardRun(const Context& ctx, GuardReport& report, std::string_view confirmation,
           bool recover_network, const GuardSteps& steps)
      : ctx_(ctx),
        report_(report),
        confirmation_(confirmation),
        recover_network_(recover_network),
        steps_(steps),
        release_(report.mode == kModeRelease) {}

  Status Run() {
    if (report_.mode != kModeStatus && !release_) {
      return Blocked(report_, kBlockerInvalidMode, journal::ErrRecoveryInvalid);
    }
    // Failures to find the data folder or open the guard journal return without a blocker; no
    // lease exists yet, so there is nothing to close.
    Result<std::filesystem::path> service_data = platform::ServiceDataFolder();
    if (!service_data) return service_data.error();
    data_ = *service_data;
    Result<std::unique_ptr<crashguard::CrashGuardJournal>> journal =
        crashguard::CrashGuardJournal::Open(data_ / crashguard::kCrashGuardJournalName);
    if (!journal) return journal.error();
    guard_journal_ = std::move(*journal);

    // The backend and controller, which share the lease, are locals of the steps and are gone once
    // this call returns, so the close comes after their last use.
    Status result = Steps();
    // The lease is given back on every way out once one was returned, even half made.
    if (lease_ != nullptr) {
      if (Status closed = lease_->Close(); !closed) {
        // A failed close overwrites an earlier blocker and turns success into failure. The
        // released flag stays as it was, so a report can show released true together with this
        // code.
        report_.blocker = std::string(kBlockerOwnerClose);
        result = result ? closed : Status(Error::Join(result.error(), closed.error()));
      }
    }
    return result;
  }

 private:
  Status Steps() {
    if (release_) {
      if (Status ready = ReleasePreconditions(); !ready) return ready;
    }
    Result<std::optional<crashguard::CrashGuardRecord>> loaded = guard_journal_->Load();
    if (!loaded) return Blocked(report_, kBlockerJournalUnreadable, loaded.error());
    report_.journal_present = loaded->has_value();

    // Counted before the missing journal is judged, so an orphan report carries the number too.
    Result<size_t> candidates = crashguard::DiscoverNativeCrashGuards(ctx_);
    if (!candidates) return Blocked(report_, kBlockerInventoryUnavailable, candidates.error());
    report_.candidates = static_cast<int64_t>(*candidates);

    // Without a journal, zero guards is success for status and no_owned_guard for release. One or
    // more is an orphan in both modes, since no record says what was installed.
    if (!loaded->has_value()) {
      if (*candidates < 1) {
        if (!release_) return OkStatus();
        return Blocked(report_, kBlockerNoOwnedGuard, journal::ErrRecoveryInvalid);
      }
      return Blocked(report_, kBlockerOrphanGuard, journal::ErrRecoveryBlocked);
    }
    return RecordedGuard(**loaded);
  }

  // The confirmation first, so a mistyped command touches neither the service, the processes
  // nor the lease.
  Status ReleasePreconditions() {
    if (confirmation_ != crashguard::kReleaseConfirmation) {
      return Blocked(report_, kBlockerConfirmationRequired, journal::ErrRecoveryInvalid);
    }
    if (Status stopped = steps_.service_stopped(); !stopped) {
      return Blocked(report_, kBlockerServiceNotStopped, stopped.error());
    }
    if (Status absent = steps_.no_core_process(); !absent) {
      return Blocked(report_, kBlockerHostProcess, absent.error());
    }
    ownership::NetworkOwnerAcquisition acquired = steps_.acquire_owner(ctx_);
    // Stored before the outcome is looked at, so that Run also closes a lease that came back with
    // an error.
    lease_ = std::move(acquired.lease);
    if (!acquired.ok()) return Blocked(report_, kBlockerOwnerBusy, *acquired.error);
    if (lease_ == nullptr) return Blocked(report_, kBlockerOwnerBusy, ownership::errNetworkOwner);
    return OkStatus();
  }

  Status RecordedGuard(const crashguard::CrashGuardRecord& record) {
    // A release works on the firewall only while it owns the machine's network; status takes no
    // lease and only reads.
    std::shared_ptr<crashguard::CrashGuardBackend> backend =
        release_ ? crashguard::NewOwnedNativeCrashGuardBackend(lease_)
                 : crashguard::NewNativeCrashGuardBackend();
    Result<crashguard::CrashGuardInventory> inventory = backend->Inspect(ctx_, record);
    if (!inventory) return inventory.error();
    report_.inventory = *inventory;
    // Status accepts a complete guard and nothing less. A release goes on with a partial or absent
    // one too, so that a journal whose objects were never installed can still be retired.
    if (!release_) {
      if (*inventory == crashguard::kInventoryComplete) return OkStatus();
      return Blocked(report_, kBlockerPolicyUnconfirmed, crashguard::ErrTrafficFilterUnconfirmed);
    }
    return Release(std::move(backend));
  }

  // The gate is built before the optional recovery, over the same journal objects, and goes to the
  // controller afterwards. A network journal still pending at that point makes the controller
  // refuse the release.
  Status Release(std::shared_ptr<crashguard::CrashGuardBackend> backend) {
    Result<OwnedNetworkJournals> journals = OpenOwnedNetworkJournals(data_);
    if (!journals) return journals.error();
    Result<recovery::RecoveryGate> gate = recovery::RecoveryGate::NewWithTrafficFilter(
        journals->routes, journals->filter,
        dns::WatchDNSJournals({journals->dns_ipv4, journals->dns_ipv6}));
    if (!gate) return gate.error();

    if (recover_network_) {
      if (Status recovered = steps_.recover_network(ctx_, *journals); !recovered) {
        return Blocked(report_, kBlockerNetworkRecovery, recovered.error());
      }
    }
    Result<std::unique_ptr<crashguard::CrashGuardController>> controller =
        crashguard::CrashGuardController::New(
            journals->lifecycle, std::make_shared<const recovery::RecoveryGate>(std::move(*gate)),
            guard_journal_, std::move(backend));
    if (!controller) return controller.error();
    // The service may have started since the first checks; then the guard must stay.
    if (Status stopped = steps_.service_stopped(); !stopped) return stopped;
    if (Status absent = steps_.no_core_process(); !absent) return absent;
    if (Status released = (*controller)->Release(ctx_, confirmation_); !released) {
      return Blocked(report_, kBlockerReleaseUnconfirmed, released.error());
    }
    // Set from the controller's success, without a second inspection. The candidates keep the
    // count taken earlier, so releasing one installed guard reports 1 beside "absent".
    report_.journal_present = false;
    report_.inventory = std::string(crashguard::kInventoryAbsent);
    report_.released = true;
    return OkStatus();
  }

  const Context& ctx_;
  GuardReport& report_;
  const std::string_view confirmation_;
  const bool recover_network_;
  const GuardSteps& steps_;
  const bool release_;
  std::filesystem::path data_;
  std::shared_ptr<crashguard::CrashGuardJournal> guard_journal_;
  // Null in status mode and until a release has acquired it; Run takes null to mean nothing to
  // close.
  std::shared_ptr<ownership::NetworkOwnerLease> lease_;
};

}  // namespace

// On an early return the journals opened so far are dropped with the local struct, so a caller
// gets the full set or an error.
Result<OwnedNetworkJournals> OpenOwnedNetworkJournals(const std::filesystem::path& data) {
  OwnedNetworkJournals journals;
  Result<std::unique_ptr<recovery::RecoveryJournal>> routes =
      recovery::RecoveryJournal::New(data / recovery::kRecoveryJournalName);
  if (!routes) return routes.error();
  journals.routes = std::move(*routes);
  Result<std::shared_ptr<dns::DNSRecoveryJournal>> ipv4 =
      dns::NewDNSRecoveryJournal(data / dns::kIPv4JournalName);
  if (!ipv4) return ipv4.error();
  journals.dns_ipv4 = std::move(*ipv4);
  Result<std::shared_ptr<dns::DNSRecoveryJournal>> ipv6 =
      dns::NewDNSRecoveryJournal(data / dns::kIPv6JournalName);
  if (!ipv6) return ipv6.error();
  journals.dns_ipv6 = std::move(*ipv6);
  Result<std::shared_ptr<filter::TrafficFilterJournal>> egress =
      filter::TrafficFilterJournal::New(data / filter::kEgressJournalName);
  if (!egress) return egress.error();
  journals.filter = std::move(*egress);
  journals.lifecycle = ownership::NewNetworkLifecycle();
  return journals;
}

GuardSteps NativeGuardSteps() {
  GuardSteps steps;
  steps.service_stopped = serviceStopped;
  steps.no_core_process = noCoreProcess;
  steps.acquire_owner = ownership::AcquireNetworkOwnerLeaseContext;
  steps.recover_network = RecoverOwnedNetworkBeforeRelease;
  return steps;
}

Status run(const Context& ctx, GuardReport& report, std::string_view confirmation,
           bool recover_network) {
  // The temporary steps live until runWith returns, which covers the reference the run keeps to
  // them.
  return runWith(ctx, report, confirmation, recover_network, NativeGuardSteps());
}

Status runWith(const Context& ctx, GuardReport& report, std::string_view confirmation,
               bool recover_network, const GuardSteps& steps) {
  return GuardRun(ctx, report, confirmation, recover_network, steps).Run();
}

}  // namespace vantora::guardtool
