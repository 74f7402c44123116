// The session client's side of competing applications: the detection gate in front of a
// connect, the new check the user asks for, and closing the application, then checking again
// and connecting. The session client supplies its state through the hooks.
#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "ui/conflicts/vuru_conflict_detector.h"
#include "ui/conflicts/vuru_conflict_resolver.h"

namespace vantora::ui::conflicts {

inline constexpr char kMsgConflictStillActive[] =
    "Конфликт остаётся активным. Закройте программу вручную.";
inline constexpr std::chrono::milliseconds kSettleBeforeRecheck{300};

// The application and process a conflict record names: "conflictingApp", else "providerName"
// ("Happ" when neither or no record), and "processId" when it is a number.
struct ConflictTarget {
  QString app_name;
  std::optional<qint64> process_id;
};
ConflictTarget TargetOfRecord(const std::optional<QVariantMap>& record);

// Runs the detection unless `ignore_conflicts`; a conflict goes to `blocked` as its record and
// `proceed` is never called, otherwise `proceed` runs.
void GuardConnect(const VuruConflictDetector& detector, bool ignore_conflicts,
                  std::function<void(QVariantMap)> blocked, std::function<void()> proceed);

// The detection again: the client's own warning becomes the new record, or none.
void RecheckConflict(const VuruConflictDetector& detector,
                     std::function<void(std::optional<QVariantMap>)> done);

// Every hook must be set.
struct ConflictCloseHooks {
  // The client's own warning if it has one, else the last conflict details of the service.
  std::function<std::optional<QVariantMap>()> conflict_record;
  // recheckConflict of the client; calls back once the status is published.
  std::function<void(std::function<void()>)> recheck;
  // Whether the client still knows a conflict (its own warning or the service's).
  std::function<bool()> holds_conflict;
  std::function<void(const QString&)> set_error_message;
  // Starts a connect with the caller's settings; calls back when the connect has returned.
  std::function<void(std::function<void()>)> connect;
};

// closeConflictingAppAndConnect: resolve, and after a close wait a moment, check again and
// connect unless the conflict stays.
void CloseConflictingAppAndConnect(const VuruConflictResolver& resolver, ResolverClock* clock,
                                   ConflictCloseHooks hooks,
                                   std::function<void(ConflictResolutionResult)> done);

}  // namespace vantora::ui::conflicts
