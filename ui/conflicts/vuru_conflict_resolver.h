// Closing a competing VPN application: a close request to each of its processes, the service
// asked to close it by name (it may hold rights the user lacks), a wait for the processes to go,
// force for the ones that stay, and one of three outcomes.
#pragma once

#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ui/conflicts/conflict_process_controller.h"

namespace vantora::ui::conflicts {

struct ConflictResolutionResult {
  bool closed = false;
  std::optional<QString> message;  // what the user must do by hand
  std::optional<QString> error;    // why the attempt failed

  static const ConflictResolutionResult& Closed();
  static ConflictResolutionResult requiresManualClose(QString message);
  static ConflictResolutionResult failed(QString error);
};

inline constexpr char kMsgProgramNotFound[] =
    "Программа не найдена в запущенных процессах. Закройте её вручную через трей или диспетчер "
    "задач.";
inline constexpr char kMsgProgramElevated[] =
    "Программа запущена от имени администратора или как служба. Закройте её вручную через трей "
    "или диспетчер задач.";
inline constexpr char kMsgCloseFailedPrefix[] = "Не удалось закрыть программу: ";

// Time as the resolver sees it: steady time, and a callback after a delay on the UI thread.
class ResolverClock {
 public:
  virtual ~ResolverClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// The steady clock and Qt's single-shot timers.
ResolverClock& SystemResolverClock();

// Asks the service to close the application by name; calls back with true only when it did.
using ServiceCloseFunction = std::function<void(const QString&, std::function<void(bool)>)>;

class VuruConflictResolver {
 public:
  static constexpr std::chrono::milliseconds kGracefulCloseWindow{5000};
  static constexpr std::chrono::milliseconds kPollInterval{250};
  static constexpr std::chrono::milliseconds kAfterForce{100};

  // The controller and the clock are not owned and must outlive every resolve under way.
  VuruConflictResolver(ConflictProcessController* processes, ServiceCloseFunction service_close,
                       ResolverClock* clock = &SystemResolverClock());

  // Never fails: every outcome, once, through `done`.
  void resolve(const QString& app_name, std::optional<qint64> process_id,
               std::function<void(ConflictResolutionResult)> done) const;

 private:
  ConflictProcessController* processes_;
  ServiceCloseFunction service_close_;
  ResolverClock* clock_;
};

}  // namespace vantora::ui::conflicts
