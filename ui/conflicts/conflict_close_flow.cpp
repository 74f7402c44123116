/*
 * Joins detection, closing and connecting into callback chains. A connect is either stopped with a
 * conflict record or let through; a close request takes its target from such a record, asks the
 * resolver, waits, checks again and only then connects. No state is held here: what the client
 * knows is read and changed through the hooks, which have to stay usable until the final callback.
 */
#include "ui/conflicts/conflict_close_flow.h"

#include <memory>

namespace vantora::ui::conflicts {

ConflictTarget TargetOfRecord(const std::optional<QVariantMap>& record) {
  ConflictTarget target{QStringLiteral("Happ"), std::nullopt};
  if (!record) return target;
  // An empty name counts as missing, so the search goes on to the next key and in the end keeps
  // the default.
  for (const char* key : {"conflictingApp", "providerName"}) {
    const QString name = record->value(QString::fromLatin1(key)).toString();
    if (!name.isEmpty()) {
      target.app_name = name;
      break;
    }
  }
  const QVariant pid = record->value(QStringLiteral("processId"));
  bool ok = false;
  const qint64 value = pid.toLongLong(&ok);
  // toLongLong would also convert text, so the type is checked: 4242.0 gives 4242, but the string
  // "12" gives no process id.
  if (pid.isValid() && ok && pid.typeId() != QMetaType::QString) target.process_id = value;
  return target;
}

void GuardConnect(const VuruConflictDetector& detector, bool ignore_conflicts,
                  std::function<void(QVariantMap)> blocked, std::function<void()> proceed) {
  // Here proceed runs before GuardConnect returns and the detector isn't asked.
  if (ignore_conflicts) return proceed();
  detector.detectConflict([blocked = std::move(blocked),
                           proceed = std::move(proceed)](std::optional<VuruConflictResult> found) {
    if (found) return blocked(found->toWfpConflict());
    proceed();
  });
}

void RecheckConflict(const VuruConflictDetector& detector,
                     std::function<void(std::optional<QVariantMap>)> done) {
  detector.detectConflict([done = std::move(done)](std::optional<VuruConflictResult> found) {
    done(found ? std::optional<QVariantMap>(found->toWfpConflict()) : std::nullopt);
  });
}

void CloseConflictingAppAndConnect(const VuruConflictResolver& resolver, ResolverClock* clock,
                                   ConflictCloseHooks hooks,
                                   std::function<void(ConflictResolutionResult)> done) {
  // Read before the hooks are moved on the next line, which leaves the parameter empty.
  const ConflictTarget target = TargetOfRecord(hooks.conflict_record());
  // The callbacks run in several later steps; each holds a share, so the hooks live until the last
  // one is done. The clock is a plain pointer and must outlive the chain.
  auto shared = std::make_shared<ConflictCloseHooks>(std::move(hooks));
  resolver.resolve(target.app_name, target.process_id,
                   [shared, clock, done = std::move(done)](ConflictResolutionResult result) {
                     if (!result.closed) {
                       // Without a message the hook isn't called, so an earlier error text stays.
                       if (result.message) shared->set_error_message(*result.message);
                       return done(std::move(result));
                     }
                     clock->After(kSettleBeforeRecheck, [shared, done] {
                       shared->recheck([shared, done] {
                         // Asked only inside the recheck callback, because the recheck is what
                         // updates the answer. A conflict that remains turns a successful close
                         // into a result asking for a manual one.
                         if (shared->holds_conflict()) {
                           const QString text = QString::fromUtf8(kMsgConflictStillActive);
                           shared->set_error_message(text);
                           return done(ConflictResolutionResult::requiresManualClose(text));
                         }
                         shared->connect([done] { done(ConflictResolutionResult::Closed()); });
                       });
                     });
                   });
}

}  // namespace vantora::ui::conflicts
