// The core's engine self-test run from the UI: `vantora-core --self-test` beside the UI's own
// executable, its one JSON report read strictly (at most 16 KiB, strict UTF-8, exactly the
// three engines, consistent with itself and with the exit code). Every deviation is an error,
// never a partial result; the child never outlives the check.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "client/runtime/engine/selftest/selftest.h"
#include "client/runtime/internal/context/clock.h"

class QJsonValue;

namespace vantora::ui::diagnostics {

inline constexpr qsizetype kMaxSelfTestReportBytes = 16384;
// The run's limit covers the core's own: every engine's budget and its stop, and the start.
inline constexpr std::chrono::milliseconds kSelfTestRunBudget =
    engine::kSelfTestEngines * (engine::kSelfTestEngineBudget + engine::kSelfTestStopBudget) +
    std::chrono::seconds(10);

struct DiagnosticError {
  enum class Kind { kFileSystem, kFormat, kTimeout };
  Kind kind = Kind::kFormat;
  // "runtime_not_packaged", "diagnostic_report_too_large", "invalid_diagnostic_report", …
  QString text;
};

// One pass or fail per engine.
struct LocalCheck {
  bool xray = false;
  bool mihomo = false;
  bool singBox = false;

  static std::expected<LocalCheck, DiagnosticError> fromJson(const QJsonValue& report);
  bool allPassed() const { return xray && mihomo && singBox; }
};

using LocalCheckResult = std::expected<LocalCheck, DiagnosticError>;

class NativeDiagnostics : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // None: vantora-core in the folder of the running executable.
    std::optional<QString> program = std::nullopt;
    Clock* clock = nullptr;  // not owned; none: the system clock
    std::chrono::milliseconds budget = kSelfTestRunBudget;
  };

  // With every default.
  NativeDiagnostics();
  explicit NativeDiagnostics(Options options, QObject* parent = nullptr);
  ~NativeDiagnostics() override;

  // Runs the self-test; `done` runs once, later, on the UI thread.
  void check(std::function<void(LocalCheckResult)> done);

 private:
  struct Run;
  Options options_;
  Clock* clock_;
  std::vector<std::shared_ptr<Run>> runs_;
};

}  // namespace vantora::ui::diagnostics
