// Reports crashes of the network host: the service wrapper records a crash at its next start in
// "service-crash-pending.json" of the machine data folder, and the host's log
// "service-host.log" keeps the crash output. `checkAndReport` finds such a crash, sends it as a
// forced "SERVICE_HOST_CRASH" report through the crash report service and deletes the pending
// file once the backend acknowledged it. At most one acknowledged report an hour, and within
// one run of the UI never the same crash twice.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <optional>

#include "client/runtime/internal/context/clock.h"

namespace vantora::ui::support {

class CrashReportService;

struct ServiceCrashData {
  QString signature;
  QString fatalLine;
  QString topFrame;
  QString traceTail;
  std::optional<QDateTime> crashTime;
  std::optional<QString> cpuModel;
  std::optional<QString> cpuFeatures;
  std::optional<QString> windowsBuild;
  std::optional<qint64> exitCode;
  std::optional<QString> runHostError;
  std::optional<QString> gitCommit;
  std::optional<qint64> uptimeSeconds;
};

class ServiceCrashReporter : public QObject {
  Q_OBJECT

 public:
  struct Options {
    CrashReportService* reports = nullptr;  // not owned; none: the process's service
    std::optional<QString> client_version = std::nullopt;  // none: the application's
    Clock* clock = nullptr;  // not owned; none: the system clock
    // None: "Vantora" in the machine's ProgramData folder.
    std::optional<std::filesystem::path> data_folder = std::nullopt;
  };

  // The process's reporter, made on first use with the defaults.
  static ServiceCrashReporter& instance();

  // With every default.
  ServiceCrashReporter();
  explicit ServiceCrashReporter(Options options, QObject* parent = nullptr);

  // `done` (may be empty) runs later on the UI thread: true when a crash was reported and
  // acknowledged.
  void checkAndReport(const std::optional<QString>& sub_id,
                      std::function<void(bool)> done = nullptr);

  // The crash the folder's files describe, if any. Never fails.
  static std::optional<ServiceCrashData> detectPendingCrash(const std::filesystem::path& folder);
  // The crash in the host's log text, if any.
  static std::optional<ServiceCrashData> parseLogForServiceCrash(const QString& log);

 private:
  std::optional<std::filesystem::path> DataFolder() const;

  Options options_;
  CrashReportService* reports_;
  Clock* clock_;
  QString client_version_;
  std::optional<WallTime> last_acknowledged_;
  // The signature of the last acknowledged crash as it was read, so that the crash found again
  // in the host's log is recognised (the report itself carries the masked form).
  std::optional<QString> last_signature_;
};

}  // namespace vantora::ui::support
