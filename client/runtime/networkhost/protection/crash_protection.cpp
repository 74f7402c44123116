/*
 * Keeps a journaled set of Windows filters, the guard, in place across crashes and lays an overlay
 * of permits over it. New takes the network owner lease, opens the journals and settles what an
 * earlier run left; Arm or AdoptGuard then starts a session, PermitWithCoexistence swaps the
 * overlay, and Release takes the guard away. pending_ says a guard may still exist, and active_
 * says it was last confirmed complete. mu_ covers this state, and methods ending in Locked expect
 * the caller to hold it.
 */
#include "client/runtime/networkhost/protection/crash_protection.h"

#include <cstdio>
#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/inspect.h"
#include "client/runtime/networkhost/crashguard/owned_backend.h"
#include "client/runtime/networkhost/crashguard/policy.h"
#include "client/runtime/networkhost/dns/journal.h"
#include "client/runtime/networkhost/dns/watched_journal.h"
#include "client/runtime/networkhost/filter/configured_rules.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/filter/priority.h"
#include "client/runtime/networkhost/filter/soft_dns.h"
#include "client/runtime/networkhost/filter/transaction.h"
#include "client/runtime/networkhost/ownership/network_lifecycle.h"
#include "client/runtime/networkhost/recovery/gate.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::networkhost::protection {
namespace {

using crashguard::CrashGuardInventory;
using crashguard::CrashGuardRecord;
using crashguard::ErrTrafficFilterUnconfirmed;
using journal::ErrRecoveryBlocked;
using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryPending;
using journal::ErrRecoveryStale;
using platform::WfpFilter;
using platform::WfpSession;

constexpr std::chrono::seconds kCloseTimeout{10};

// Keeps both errors when both calls failed; a single failure is returned unchanged.
Status Joined(const Status& a, const Status& b) {
  if (a && b) return OkStatus();
  if (!a && !b) return Error::Join(a.error(), b.error());
  return a ? b : a;
}

void LogToStandardError(std::string_view line) {
  const std::string stamp = timefmt::FormatLocalMillis(Clock::System().Now());
  std::fprintf(stderr, "%s %.*s\n", stamp.c_str(), static_cast<int>(line.size()), line.data());
}

}  // namespace

// The lease comes before any journal is opened, and each later failure goes through fail, which
// gives the lease back. A missing strict value counts as false.
Result<std::unique_ptr<VuruCrashProtection>> VuruCrashProtection::New(const Context& ctx,
                                                                      AbsenceCheck absent,
                                                                      std::optional<bool> strict) {
  if (!absent) return ErrRecoveryInvalid;
  ownership::NetworkOwnerAcquisition got = ownership::AcquireNetworkOwnerLeaseContext(ctx);
  if (!got.ok()) {
    if (got.lease != nullptr) IgnoreError(got.lease->Close());  // already reported as failed
    return *got.error;
  }
  std::shared_ptr<ownership::NetworkOwnerLease> owner = got.lease;
  auto fail = [&](const Error& error) -> Result<std::unique_ptr<VuruCrashProtection>> {
    IgnoreError(owner->Close());  // the construction's own error is what the caller needs
    return error;
  };

  Result<std::filesystem::path> service_data = platform::ServiceDataFolder();
  if (!service_data) return fail(service_data.error());
  const std::filesystem::path folder = *service_data;

  auto guard_journal =
      crashguard::CrashGuardJournal::Open(folder / crashguard::kCrashGuardJournalName);
  if (!guard_journal) return fail(guard_journal.error());
  auto route_journal = recovery::RecoveryJournal::New(folder / recovery::kRecoveryJournalName);
  if (!route_journal) return fail(route_journal.error());
  auto dns4 = dns::NewDNSRecoveryJournal(folder / dns::kIPv4JournalName);
  if (!dns4) return fail(dns4.error());
  auto dns6 = dns::NewDNSRecoveryJournal(folder / dns::kIPv6JournalName);
  if (!dns6) return fail(dns6.error());
  auto egress = filter::TrafficFilterJournal::New(folder / filter::kEgressJournalName);
  if (!egress) return fail(egress.error());

  auto gate = recovery::RecoveryGate::NewWithTrafficFilter(
      std::shared_ptr<const recovery::RecoveryJournal>(std::move(*route_journal)), *egress,
      dns::WatchDNSJournals({*dns4, *dns6}));
  if (!gate) return fail(gate.error());

  std::unique_ptr<VuruCrashProtection> p(new VuruCrashProtection());
  p->owner_ = owner;
  p->backend_ = crashguard::NewOwnedNativeCrashGuardBackend(owner);
  p->journal_ = std::move(*guard_journal);
  auto controller = crashguard::CrashGuardController::New(
      ownership::NewNetworkLifecycle(),
      std::make_shared<const recovery::RecoveryGate>(std::move(*gate)), p->journal_, p->backend_);
  if (!controller) return fail(controller.error());
  p->controller_ = std::move(*controller);
  p->absent_ = std::move(absent);
  p->strict_mode_ = p->session_strict_mode_ = strict.value_or(false);
  p->report_log = LogToStandardError;

  if (Status s = p->RecoverStartup(ctx, p->strict_mode_); !s) return fail(s.error());
  return p;
}

VuruCrashProtection::~VuruCrashProtection() {
  IgnoreError(Close());  // a destructor has nobody to report to; Close keeps the result
}

// A non-strict start throws away any earlier guard; a strict start keeps it and takes its record
// over as pending.
Status VuruCrashProtection::RecoverStartup(const Context& ctx, bool strict) {
  if (!strict) {
    // Filters go before the journal entry: if the wipe fails, the record is still there for the
    // next start.
    if (auto wiped = crashguard::WipeNativeCrashGuards(ctx); !wiped) return wiped.error();
    if (Status cleared = journal_->Clear(); !cleared) return cleared;
  }
  auto loaded = journal_->Load();
  if (!loaded) return loaded.error();
  if (*loaded) {
    record_ = **loaded;
    pending_ = true;
    // A guard that fails this check doesn't fail startup: pending_ stays set with active_ false,
    // so Release can still be tried.
    active_ = controller_->VerifyAfterCrash(ctx).has_value();
    return OkStatus();
  }
  auto found = crashguard::DiscoverNativeCrashGuards(ctx);
  if (!found) return found.error();
  // Guards without a journal record can't be matched to one, so construction fails.
  if (*found > 0) return ErrTrafficFilterUnconfirmed;
  return OkStatus();
}

// Takes no lock, so methods holding mu_ may call it; Required, Active and Pending lock mu_
// themselves and must not be called that way.
bool VuruCrashProtection::LeaseHeld() const { return owner_ != nullptr && owner_->Held(); }

// The running session keeps its own session_strict_mode_ until Arm copies this value or AdoptGuard
// sets it.
void VuruCrashProtection::SetStrictMode(bool strict) {
  std::lock_guard hold(mu_);
  strict_mode_ = strict;
}

bool VuruCrashProtection::Required() const {
  std::lock_guard hold(mu_);
  return session_strict_mode_;
}

bool VuruCrashProtection::Active() const {
  std::lock_guard hold(mu_);
  return active_;
}

bool VuruCrashProtection::Pending() const {
  std::lock_guard hold(mu_);
  return pending_;
}

std::optional<std::string> VuruCrashProtection::ProtectionDetails() const {
  std::lock_guard hold(mu_);
  return coexistence_details_;
}

// Empties found_report_ so that a report can't be paired with a later result. Success clears the
// stored details, while a failure other than a priority conflict leaves the earlier ones standing.
void VuruCrashProtection::RememberCoexistence(const Status& result) {
  std::optional<std::string> report = std::exchange(found_report_, std::nullopt);
  if (result) {
    coexistence_details_.reset();
    return;
  }
  if (!report || !result.error().Is(filter::ErrVuruPriorityConflict)) return;
  // The same report on two failures in a row is logged once; after a success has cleared the
  // details it is logged again.
  if (coexistence_details_ != report && report_log) {
    report_log(std::string(kUnconfirmedLogPrefix) + *report);
  }
  coexistence_details_ = std::move(report);
}

Status VuruCrashProtection::Arm(const Context& ctx) {
  std::lock_guard hold(mu_);
  found_report_.reset();
  Status result = [&]() -> Status {
    if (pending_ || close_uncertain_) return ErrRecoveryPending;
    if (!LeaseHeld()) return ErrRecoveryBlocked;
    if (Status s = absent_(ctx); !s) return s;
    session_strict_mode_ = strict_mode_;
    active_ = false;
    if (!session_strict_mode_) {
      // Non-strict mode installs no guard: the record is blanked, active_ stays false and the DNS
      // conflict check alone decides the result.
      record_ = CrashGuardRecord{};
      return filter::CheckSoftDnsConflict(ctx);
    }
    auto fresh = crashguard::NewCrashGuardRecord();
    if (!fresh) return fresh.error();
    record_ = *fresh;
    Status armed = controller_->Arm(ctx, record_);
    auto loaded = journal_->Load();
    // The journal decides here, not the result of Arm: a failed arm that left a record is still
    // pending, and so is a journal that can't be read.
    pending_ = !loaded || loaded->has_value();
    active_ = armed.has_value();
    return Joined(armed, loaded ? OkStatus() : Status(loaded.error()));
  }();
  RememberCoexistence(result);
  return result;
}

// Turns a guard that is already pending into the current session without installing anything;
// strict mode must be on and no overlay session open. rules_ is emptied, so the check expects the
// guard alone.
Status VuruCrashProtection::AdoptGuard(const Context& ctx) {
  std::lock_guard hold(mu_);
  found_report_.reset();
  Status result = [&]() -> Status {
    if (!pending_ || close_uncertain_ || !strict_mode_ || session_ != nullptr) {
      return ErrRecoveryPending;
    }
    if (!LeaseHeld()) return ErrRecoveryBlocked;
    if (Status s = absent_(ctx); !s) return s;
    session_strict_mode_ = true;
    rules_.clear();
    return VerifyLocked(ctx);
  }();
  RememberCoexistence(result);
  return result;
}

// What counts as right depends on the session: a strict one needs a pending guard that passes
// VerifyLocked, a non-strict one needs that no guard is pending. Both need the lease.
Status VuruCrashProtection::Verify(const Context& ctx) {
  std::lock_guard hold(mu_);
  found_report_.reset();
  Status result = [&]() -> Status {
    if (session_strict_mode_) {
      if (!LeaseHeld()) {
        active_ = false;
        return ErrRecoveryBlocked;
      }
      if (!pending_ || close_uncertain_ || !LeaseHeld()) {
        active_ = false;
        return ErrTrafficFilterUnconfirmed;
      }
      return VerifyLocked(ctx);
    }
    if (pending_ || close_uncertain_ || !LeaseHeld()) {
      active_ = false;
      return ErrRecoveryPending;
    }
    return OkStatus();
  }();
  RememberCoexistence(result);
  return result;
}

namespace {

// The guard's policy as it is installed for `record`, with the overlay `rules`, read through
// `reader`, with the competing-filter check on. A competing filter's report goes to
// `found_report_`.
Status InspectCurrentPolicy(const Context& ctx, WfpSession* session, const CrashGuardRecord& record,
                            const std::vector<WfpFilter>& rules,
                            const crashguard::RuleReader& reader,
                            std::optional<std::string>& report, CrashGuardInventory& state) {
  if (session == nullptr) return ErrRecoveryInvalid;
  auto expected = crashguard::compileCrashGuardPolicyWithPersistence(record, true);
  if (!expected) return expected.error();
  filter::CoexistenceError coexistence{ErrTrafficFilterUnconfirmed, {}};
  auto found = crashguard::inspectCrashGuardExpectedPolicy(ctx, session, *expected, rules, reader,
                                                           /*priority_check=*/true, &coexistence);
  if (!found) {
    if (!coexistence.details.empty()) report = coexistence.details;
    return found.error();
  }
  state = *found;
  return OkStatus();
}

}  // namespace

// Checks in two steps: the journal must hold exactly record_, then the installed filters must
// match the guard plus rules_. A failure of either clears active_.
Status VuruCrashProtection::VerifyLocked(const Context& ctx) {
  auto loaded = journal_->Load();
  if (!loaded || !*loaded || **loaded != record_) {
    active_ = false;
    return ErrRecoveryStale;
  }
  Status result = crashguard::withGuardTransaction(ctx, true, [&](WfpSession& session) -> Status {
    CrashGuardInventory state;
    Status s = InspectCurrentPolicy(
        ctx, &session, record_, rules_, [&session] { return filter::EffectiveRules(&session); },
        found_report_, state);
    if (!s) return s;
    if (state != crashguard::kInventoryComplete) return ErrTrafficFilterUnconfirmed;
    return OkStatus();
  });
  active_ = result.has_value();
  return result;
}

// Closes the overlay session, then removes the guard; does nothing when none is pending. A failure
// leaves pending_ set, so the call can be repeated.
Status VuruCrashProtection::Release(const Context& ctx) {
  std::lock_guard hold(mu_);
  if (!pending_) return OkStatus();
  if (session_ != nullptr) {
    IgnoreError(session_->Close());  // the guard's release below decides what stays
    session_.reset();
  }
  rules_.clear();
  close_uncertain_ = false;
  if (Status s = absent_(ctx); !s) return s;
  if (Status s = controller_->Release(ctx, crashguard::kReleaseConfirmation); !s) {
    active_ = false;
    return s;
  }
  active_ = false;
  pending_ = false;
  return OkStatus();
}

Status VuruCrashProtection::CloseOverlay(const Context& ctx) {
  std::lock_guard hold(mu_);
  return CloseOverlayLocked(ctx);
}

Status VuruCrashProtection::CloseOverlayLocked(const Context& ctx) {
  if (close_uncertain_) return ErrTrafficFilterUnconfirmed;
  if (session_ != nullptr) {
    if (Status closed = session_->Close(); !closed) {
      // After a failed close it is unknown whether the permits are gone, so this flag blocks
      // arming, permitting and verifying until Release clears it.
      close_uncertain_ = true;
      active_ = false;
      return closed;
    }
    session_.reset();
    rules_.clear();
  }
  if (!pending_) return OkStatus();
  auto state = backend_->Inspect(ctx, record_);
  // Complete is the only state that sets active_. A conflict is an error, but any other state
  // returns OK with active_ false.
  active_ = state && *state == crashguard::kInventoryComplete;
  if (!state) return state.error();
  if (*state == crashguard::kInventoryConflict) return ErrTrafficFilterUnconfirmed;
  return OkStatus();
}

// The first call does the work and later calls return its stored result. A pending guard is not
// released, since only the overlay and the lease are closed here.
Status VuruCrashProtection::Close() {
  std::lock_guard hold(mu_);
  if (closed_) return close_err_;
  closed_ = true;
  ScopedContext ctx = WithTimeout(Context::Background(), kCloseTimeout);
  // The overlay goes first so that the lease is not given up before the filters are dealt with; a
  // failure there doesn't keep the lease from being closed.
  Status overlay = CloseOverlayLocked(ctx.ctx);
  Status lease = owner_ != nullptr ? owner_->Close() : OkStatus();
  close_err_ = Joined(overlay, lease);
  return close_err_;
}

// Replaces the whole set of permits with the one for this request. A non-strict session has no
// guard to open, so it only checks pending state and lease.
Status VuruCrashProtection::PermitWithCoexistence(const Context& ctx,
                                                  const PermitRequest& request) {
  if (!Required()) {
    std::lock_guard hold(mu_);
    if (pending_ || close_uncertain_ || !LeaseHeld()) return ErrRecoveryPending;
    return OkStatus();
  }
  // Read before the lock, so the first stage, wfp_begin, includes the wait for mu_.
  SteadyTime last = ctx.clock().Steady();
  // A LUID of 7 gives tun_wfp_begin, and 0 gives bootstrap_wfp_begin.
  const std::string prefix = request.luid != 0 ? "tun_" : "bootstrap_";
  std::lock_guard hold(mu_);
  found_report_.reset();
  auto mark = [&](std::string_view stage) {
    const SteadyTime now = ctx.clock().Steady();
    if (trace_connect) trace_connect(prefix + std::string(stage), now - last);
    last = now;
  };
  Status result = [&]() -> Status {
    if (!active_ || close_uncertain_ || owner_ == nullptr) return ErrTrafficFilterUnconfirmed;
    // The callback's own failure travels in work, so a failed pinned speaks for the lease alone.
    // If the callback never ran or pinning failed, the answer is ErrRecoveryBlocked, whatever work
    // holds.
    bool ran = false;
    Status work;
    Status pinned = owner_->Pinned([&]() -> Status {
      ran = true;
      work = PermitStrictLocked(ctx, request, mark);
      return OkStatus();
    });
    if (!ran || !pinned) return ErrRecoveryBlocked;
    return work;
  }();
  RememberCoexistence(result);
  return result;
}

// Swaps the overlay in one write transaction: check the present state, delete the old filters, add
// the new, check the result, commit, then check again. A request that can't be compiled fails
// before any filter is touched.
Status VuruCrashProtection::PermitStrictLocked(const Context& ctx, const PermitRequest& request,
                                               const std::function<void(std::string_view)>& mark) {
  auto app_id = platform::WfpAppIdFromFileName(request.binary);
  if (!app_id) return app_id.error();
  OverlayInput input{.engine_app_id = *app_id,
                     .endpoints = request.endpoints,
                     .tunnel_luid = request.luid,
                     .direct = request.direct,
                     .lan = request.lan,
                     .routed = request.routed,
                     .services = request.vpn_services};
  auto next = CompileOverlay(record_, input);
  if (!next) return next.error();
  auto provider = platform::ParseWfpGuid("{" + record_.provider + "}");
  if (!provider) return ErrRecoveryInvalid;

  if (session_ == nullptr) {
    platform::WfpSessionOptions options;
    options.name = std::string(kOverlaySessionName);
    // Filters added in a dynamic session vanish when it closes or the process dies, so permits
    // can't outlive this process. That is why session_ is kept open between calls.
    options.dynamic = true;
    options.txn_wait = std::chrono::milliseconds(3000);
    options.clock = &ctx.clock();
    auto opened = WfpSession::Open(options);
    if (!opened) return opened.error();
    session_ = std::move(*opened);
  }
  WfpSession* session = session_.get();
  if (Status begun = filter::BeginTransaction(session, /*read_only=*/false); !begun) return begun;
  mark("wfp_begin");
  bool open = true;
  // Each use comes before rules_ is replaced, so after the rollback rules_ still lists the
  // previous overlay.
  auto abort_open = [&](Status result) -> Status {
    if (open) IgnoreError(filter::AbortTransaction(session));  // the result says what failed
    return result;
  };

  std::vector<WfpFilter> snapshot;
  CrashGuardInventory state;
  Status before = InspectCurrentPolicy(
      ctx, session, record_, rules_,
      [&]() -> Result<std::vector<WfpFilter>> {
        auto all = filter::EffectiveRules(session);
        if (all) snapshot = *all;
        return all;
      },
      found_report_, state);
  if (!before) return abort_open(before);
  if (state != crashguard::kInventoryComplete) {
    active_ = false;
    return abort_open(ErrTrafficFilterUnconfirmed);
  }
  mark("wfp_before");

  // Deleting and adding inside one transaction means that no moment exists with neither set in
  // force.
  for (const WfpFilter& rule : rules_) {
    if (Status s = session->DeleteFilter(rule.key); !s) return abort_open(s);
  }
  for (const WfpFilter& rule : *next) {
    if (auto added = session->AddFilter(rule); !added) return abort_open(added.error());
  }
  mark("wfp_write");

  // Builds the filter list as it would be after the commit. Own entries in the snapshot date from
  // before the write, so they are dropped and read again through this session for the IPv4 and
  // IPv6 connect layers; those of other providers come from the snapshot.
  auto candidates = [&]() -> Result<std::vector<WfpFilter>> {
    std::vector<WfpFilter> out;
    for (const WfpFilter& filter : snapshot) {
      if (filter.provider != *provider) out.push_back(filter);
    }
    for (const auto& layer :
         {platform::kWfpLayerAleAuthConnectV4, platform::kWfpLayerAleAuthConnectV6}) {
      auto own = filter::ConfiguredRulesForProviderLayer(session, *provider, layer);
      if (!own) return own.error();
      for (const WfpFilter& filter : *own) {
        if (filter.provider != *provider) return ErrTrafficFilterUnconfirmed;
        out.push_back(filter);
      }
    }
    return out;
  };
  Status candidate =
      InspectCurrentPolicy(ctx, session, record_, *next, candidates, found_report_, state);
  if (!candidate) return abort_open(candidate);
  if (state != crashguard::kInventoryComplete) return abort_open(ErrTrafficFilterUnconfirmed);
  mark("wfp_candidate");
  if (Status s = ctx.Check(); !s) return abort_open(s);

  // VerifyLocked compares with rules_, so the new list must be in place before it runs.
  rules_ = std::move(*next);
  open = false;
  if (Status committed = filter::CommitTransaction(session); !committed) {
    // With active_ false, further strict permit requests are refused until a check succeeds.
    active_ = false;
    return committed;
  }
  mark("wfp_commit");
  // A failure here doesn't take back the committed filters; it clears active_ and is returned.
  Status verified = VerifyLocked(ctx);
  mark("wfp_after");
  return verified;
}

}  // namespace vantora::networkhost::protection
