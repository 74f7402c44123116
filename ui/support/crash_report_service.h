// Error and crash reports of the UI to the backend's crash endpoint ("/api/vuru/crash"): every
// text masked with the crash-report masking and cut to its field's length, repeats of one error
// code within 15 s dropped, silence while an application update installs (unless forced), and
// nothing sent unless the user allows crash reports and follows the "vuru" update channel. A
// POST answered with anything but 200/201, or failing on the network, is tried once more on the
// other backend domain. It also installs the two process-wide hooks that turn errors into crash
// reports: the one for errors the UI toolkit reports, and the one for an error nothing caught.
//
// One instance per process (`instance`); tests make their own with their clock and transport.
// Everything but the POST itself runs on the UI thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "ui/support/backend_post.h"

namespace vantora::ui::settings {
class SettingsService;
}

namespace vantora::ui::support {

inline constexpr char kCrashEndpointPath[] = "/api/vuru/crash";
// The code the toolkit hook reports under.
inline constexpr char kUiToolkitErrorCode[] = "UI_TOOLKIT_ERROR";
// The code the hook for an error nothing caught reports under.
inline constexpr char kUncaughtExceptionCode[] = "UNCAUGHT_EXCEPTION";
inline constexpr char kServiceHostCrashCode[] = "SERVICE_HOST_CRASH";
inline constexpr char kTestSettingsEventCode[] = "TEST_SETTINGS_EVENT";
inline constexpr char kTestSettingsEventMessage[] = "Тестовая проверка автосбора ошибок";

struct CrashReportArgs {
  std::optional<QString> errorMessage = std::nullopt;
  std::optional<QString> stackTrace = std::nullopt;
  // An object is cleaned member by member; anything else goes as its text.
  std::optional<nlohmann::ordered_json> details = std::nullopt;
  std::optional<QString> platform = std::nullopt;  // none: "windows"
  std::optional<QString> subId = std::nullopt;
  std::optional<QString> clientVersion = std::nullopt;  // none: the service's
  bool force = false;
};

class CrashReportService : public QObject {
  Q_OBJECT

 public:
  // One POST: the HTTP status, or the transport's failure. Runs on a worker thread.
  using Post = BackendPost;

  struct Options {
    // None: the application's version.
    std::optional<QString> client_version = std::nullopt;
    Clock* clock = nullptr;  // not owned; none: the system clock
    // None: PostToBackend with the system's trust store.
    Post post = nullptr;
    // True while an application update installs; none: never.
    std::function<bool()> update_install_active = nullptr;
  };

  // The process's service, made on first use with the defaults.
  static CrashReportService& instance();

  // With every default.
  CrashReportService();
  explicit CrashReportService(Options options, QObject* parent = nullptr);
  ~CrashReportService() override;

  // The settings the reporting follows; a null argument is ignored.
  void configure(settings::SettingsService* settings);
  // Reports stay quiet while this says an update install is under way (the start-up gives the
  // process-wide install mark).
  void setUpdateInstallActive(std::function<bool()> active) {
    options_.update_install_active = std::move(active);
  }
  bool isReportingEnabled() const;
  const QString& clientVersion() const { return client_version_; }

  // Sends one report; `done` (may be empty) runs later on the UI thread with whether the backend
  // acknowledged it. Never fails otherwise.
  void reportError(const QString& code, CrashReportArgs args,
                   std::function<void(bool)> done = nullptr);

  // The first 8 non-empty lines of a stack text, trimmed and masked.
  static QStringList extractTopFrames(const QString& stack);
  // The subscription id in a subscription link, or a bare id; none when there is none.
  static std::optional<QString> extractSubId(const std::optional<QString>& text);

  // Installs the two hooks; one service per process installs them, and takes them out again
  // when it goes. Criticals the UI toolkit logs, and the errors its QML engine logs as warnings,
  // become reports (the previous handler still gets them). An exception that nothing caught
  // becomes a report too, on the UI thread, sent before the program ends as it would have
  // without the hook (the previous termination handler runs after it).
  void initGlobalErrorHandlers();

  // The report of an error nothing caught, sent at once on the calling thread (the UI thread),
  // waiting for the backend's answer: the process ends right after. True when delivered.
  bool reportUncaughtNow(const QString& message, const QString& stack);

 private:
  struct Request {
    QString first_url;
    BackendHeaders headers;
    std::string body;
  };
  // The request for a report, or null when none is to be sent (not allowed, an update installs,
  // a repeat, text that cannot be encoded).
  std::shared_ptr<Request> Prepare(const QString& code, CrashReportArgs args);
  void RunPost(const QString& url, const Request& request,
               std::function<void(Result<int>)> then);
  void Send(std::shared_ptr<Request> request, std::function<void(bool)> done);

  Options options_;
  Clock* clock_;
  QString client_version_;
  QPointer<settings::SettingsService> settings_;
  std::vector<std::pair<QString, WallTime>> last_sent_;
  ScopedContext life_;
};

// The settings screen's test action: the test event through `service` (not owned, outlives
// the action), whose answer the screen shows.
std::function<void(std::function<void(bool)>)> SettingsTestReport(CrashReportService* service);

}  // namespace vantora::ui::support
