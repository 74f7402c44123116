#include "client/runtime/networkhost/coordinator/filter_absence.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/networkhost/crashguard/inspect.h"
#include "client/runtime/networkhost/crashguard/record.h"
#include "client/runtime/networkhost/filter/configured_rules.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::networkhost::coordinator {
namespace {

using crashguard::ErrTrafficFilterUnconfirmed;
using platform::WfpGuid;
using platform::WfpSession;

// The form a record names its keys in.
std::string KeyText(const WfpGuid& key) {
  return inventory::normalizeInterfaceID(platform::WfpGuidText(key));
}

Error Unconfirmed(std::string_view what) {
  return Error::Wrap(std::string(what) + ": ", ErrTrafficFilterUnconfirmed);
}

Error Unconfirmed(std::string_view what, const Error& cause) {
  return Error::Join(Unconfirmed(what), cause);
}

// Adds the failure of a clean-up step to the audit's result.
void AddFailure(Status& result, std::string_view what, const Status& step) {
  if (step) return;
  result = result ? Status(Unconfirmed(what, step.error()))
                  : Status(Error::Join(result.error(), step.error()));
}

// Steps inside the read-only transaction: the guard whole or wholly gone (when there is one),
// then no object the record names.
Status AuditInTransaction(const Context& ctx, WfpSession& session,
                          const filter::TrafficFilterRecoveryRecord& record) {
  // Whether the provider and sublayer the record names must be gone too: always for a filter of
  // its own, and for one laid over a guard that has gone with it.
  bool own_objects = !record.guard;
  if (record.guard) {
    auto inventory = crashguard::inspectCrashGuardPolicy(ctx, &session, *record.guard);
    if (!inventory) return inventory.error();
    // A complete guard holds nothing but its own rules, so none of the overlay's is left in it.
    // A guard that is gone took its provider and sublayer along; that the overlay's rules are
    // gone as well is proven below. Without this the filter's journal could never be retired
    // once the guard was gone, and the guard's own release waits for that journal. A guard only
    // partly there, or holding foreign objects, proves nothing.
    if (*inventory == crashguard::kInventoryAbsent) {
      own_objects = true;
    } else if (*inventory != crashguard::kInventoryComplete) {
      return Unconfirmed("crash guard under the egress filter is " + *inventory);
    }
  }
  const std::set<std::string> rule_keys(record.rules.begin(), record.rules.end());
  auto rules = filter::EffectiveRules(&session);
  if (!rules) return Unconfirmed("listing rules", rules.error());
  for (const platform::WfpFilter& rule : *rules) {
    const std::string key = KeyText(rule.key);
    if (rule_keys.contains(key)) return Unconfirmed("egress filter rule " + key + " installed");
    if (!own_objects) continue;
    if ((rule.provider && KeyText(*rule.provider) == record.provider) ||
        KeyText(rule.sublayer) == record.sublayer) {
      return Unconfirmed("rule " + key + " of the egress filter installed");
    }
  }
  if (!own_objects) return ctx.Check();

  auto providers = session.ListProviders();
  if (!providers) return Unconfirmed("listing providers", providers.error());
  for (const platform::WfpProvider& provider : *providers) {
    if (KeyText(provider.key) == record.provider) {
      return Unconfirmed("egress filter provider installed");
    }
  }
  auto sublayers = session.ListSublayers();
  if (!sublayers) return Unconfirmed("listing sublayers", sublayers.error());
  for (const platform::WfpSublayer& sublayer : *sublayers) {
    if (KeyText(sublayer.key) == record.sublayer) {
      return Unconfirmed("egress filter sublayer installed");
    }
  }
  return ctx.Check();
}

}  // namespace

Status auditDynamicTrafficFilterAbsent(const Context& ctx,
                                       const filter::TrafficFilterRecoveryRecord& record) {
  if (Status valid = filter::validateTrafficFilterRecord(record); !valid) return valid;
  if (Status s = ctx.Check(); !s) return s;
  platform::WfpSessionOptions options;
  options.name = std::string(kFilterAuditSessionName);
  options.dynamic = true;
  options.clock = &ctx.clock();
  auto session = WfpSession::Open(options);
  if (!session) return Unconfirmed("opening the audit session", session.error());
  Status result = (*session)->BeginTransaction(/*read_only=*/true);
  if (result) {
    result = AuditInTransaction(ctx, **session, record);
    // A failed abort or close fails a passing audit too: it vouches only for a view it could
    // end cleanly, and a session left open is never silent.
    AddFailure(result, "aborting the audit", (*session)->AbortTransaction());
  }
  AddFailure(result, "closing the audit session", (*session)->Close());
  return result;
}

Status SnapshotDynamicTrafficFilterAbsence(const Context& ctx,
                                           const filter::TrafficFilterRecoveryRecord& record) {
  return auditDynamicTrafficFilterAbsent(ctx, record);
}

}  // namespace vantora::networkhost::coordinator
