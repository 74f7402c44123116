// The diagnostics console's state and actions (the page in DiagnosticsHome.qml binds to it): the
// saved profiles and the document editor, the start, connect, stop and release through one
// `ConnectionLifecycle`, the observations of the host (status, admission, protection, the tracked
// operation's recovery record, the egress health) with a generation counter that drops replies
// arriving after a change of state, the 2 s status poll, the local engine check and the desktop
// client's strict mode. Every action has a busy flag that makes a second press do nothing; no
// failure escapes an action, each becomes a stored value the page shows. The editor's text may
// hold a profile's secrets: it is never logged and goes nowhere but to the control.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

#include "ui/console/connection_lifecycle.h"
#include "ui/console/host_control.h"
#include "ui/diagnostics/native_diagnostics.h"

namespace vantora::ui::console {

inline constexpr std::chrono::seconds kConnectionPollInterval{2};
inline constexpr std::chrono::seconds kConnectionPollBudget{5};

// The desktop client's strict mode as the console switches it.
class StrictModeService {
 public:
  virtual ~StrictModeService() = default;
  // None when it could not be learned; `done` runs later, once.
  virtual void getStrictMode(std::function<void(std::optional<bool>)> done) = 0;
  // `done` with true when the change was made.
  virtual void setStrictMode(bool value, std::function<void(bool)> done) = 0;
};

// The engine check: `done` runs once, later, on the UI thread.
using LocalEngineCheck = std::function<void(std::function<void(diagnostics::LocalCheckResult)>)>;

// The console's texts for the blockers of a managed tunnel admission and of the protection rules.
QString AdmissionBlockerText(const std::string& code);
QString ProtectionBlockerText(const std::string& code);

class HomeScreen : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The diagnostics gate makes the console.")
  Q_PROPERTY(bool tracked READ tracked CONSTANT)
  Q_PROPERTY(bool native READ native CONSTANT)
  Q_PROPERTY(QString proxyHeadline READ proxyHeadline NOTIFY changed)
  // Saved profiles.
  Q_PROPERTY(QString listStatus READ listStatus NOTIFY changed)
  Q_PROPERTY(QVariantList profiles READ profiles NOTIFY changed)
  Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
  Q_PROPERTY(bool profileBusy READ profileBusy NOTIFY changed)
  Q_PROPERTY(QString profileError READ profileError NOTIFY changed)
  Q_PROPERTY(QString editorText READ editorText WRITE setEditorText NOTIFY editorTextChanged)
  Q_PROPERTY(bool showJson READ showJson NOTIFY changed)
  // Start, connect, stop.
  Q_PROPERTY(bool canStart READ canStart NOTIFY changed)
  Q_PROPERTY(bool startEnabled READ startEnabled NOTIFY changed)
  Q_PROPERTY(bool starting READ starting NOTIFY changed)
  Q_PROPERTY(bool connecting READ connecting NOTIFY changed)
  Q_PROPERTY(bool stopPending READ stopPending NOTIFY changed)
  Q_PROPERTY(bool blocked READ blocked NOTIFY changed)
  Q_PROPERTY(QString stopLabel READ stopLabel NOTIFY changed)
  Q_PROPERTY(QString engineResultText READ engineResultText NOTIFY changed)
  Q_PROPERTY(QString connectionText READ connectionText NOTIFY changed)
  Q_PROPERTY(bool validating READ validating NOTIFY changed)
  Q_PROPERTY(QString validationText READ validationText NOTIFY changed)
  // Egress health.
  Q_PROPERTY(bool healthChecking READ healthChecking NOTIFY changed)
  Q_PROPERTY(bool healthEnabled READ healthEnabled NOTIFY changed)
  Q_PROPERTY(QString healthResultText READ healthResultText NOTIFY changed)
  // Strict mode.
  Q_PROPERTY(bool strictAvailable READ strictAvailable CONSTANT)
  Q_PROPERTY(bool strictMode READ strictMode NOTIFY changed)
  Q_PROPERTY(bool strictBusy READ strictBusy NOTIFY changed)
  // Engine check.
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  Q_PROPERTY(QStringList localCheckLines READ localCheckLines NOTIFY changed)
  Q_PROPERTY(bool checkFailed READ checkFailed NOTIFY changed)
  // Admission, protection, recovery.
  Q_PROPERTY(bool admissionChecking READ admissionChecking NOTIFY changed)
  Q_PROPERTY(QStringList admissionLines READ admissionLines NOTIFY changed)
  Q_PROPERTY(bool protectionChecking READ protectionChecking NOTIFY changed)
  Q_PROPERTY(QStringList protectionLines READ protectionLines NOTIFY changed)
  Q_PROPERTY(bool hasRecoveryRecord READ hasRecoveryRecord NOTIFY changed)
  Q_PROPERTY(bool recoveryChecking READ recoveryChecking NOTIFY changed)
  Q_PROPERTY(QString recoveryText READ recoveryText NOTIFY changed)
  Q_PROPERTY(bool releasing READ releasing NOTIFY changed)
  Q_PROPERTY(bool releaseEnabled READ releaseEnabled NOTIFY changed)
  Q_PROPERTY(QString releaseText READ releaseText NOTIFY changed)
  // Host check.
  Q_PROPERTY(bool hostChecking READ hostChecking NOTIFY changed)
  Q_PROPERTY(QString hostResultText READ hostResultText NOTIFY changed)

 public:
  struct Options {
    std::shared_ptr<HostControl> control;
    LocalEngineCheck check = nullptr;              // none: the check fails
    StrictModeService* vuruService = nullptr;      // none: no strict-mode switch
    const ConsoleClock* clock = nullptr;           // none: the system clock
  };

  explicit HomeScreen(Options options, QObject* parent = nullptr);
  ~HomeScreen() override;

  // The first frame's work: the saved profiles and, with a client, its strict mode.
  Q_INVOKABLE void shown();

  Q_INVOKABLE void listProfiles();
  Q_INVOKABLE void check();
  Q_INVOKABLE void toggleStrictMode(bool value);
  Q_INVOKABLE void checkHost();
  Q_INVOKABLE void checkManagedAdmission();
  Q_INVOKABLE void checkProtection();
  Q_INVOKABLE void checkProxyRecovery();
  Q_INVOKABLE void releaseProxyRecovery();
  Q_INVOKABLE void validateProfile();
  Q_INVOKABLE void saveProfile();
  Q_INVOKABLE void loadProfile(const QString& id);
  Q_INVOKABLE void addNimbar();
  // The Nimbar dialog closed: with its document, or with nothing when it was cancelled.
  Q_INVOKABLE void nimbarDialogClosed(const QString& document);
  Q_INVOKABLE void startProfile();
  Q_INVOKABLE void connectProfile();
  Q_INVOKABLE void stopProfile();
  Q_INVOKABLE void healthRemote();
  Q_INVOKABLE void toggleJson();

  bool tracked() const;
  bool native() const;
  QString proxyHeadline() const;
  QString listStatus() const;
  QVariantList profiles() const;
  int selectedIndex() const;
  bool profileBusy() const { return profile_busy_; }
  QString profileError() const { return profile_error_.value_or(QString()); }
  QString editorText() const { return editor_; }
  void setEditorText(const QString& text);
  bool showJson() const { return show_json_; }
  bool canStart() const { return lifecycle_.canStart(); }
  bool startEnabled() const { return EditorNotBlank() && lifecycle_.canStart() && !health_checking_; }
  bool starting() const { return starting_; }
  bool connecting() const { return connecting_; }
  bool stopPending() const { return lifecycle_.stopPending(); }
  bool blocked() const { return lifecycle_.blocked(); }
  QString stopLabel() const;
  QString engineResultText() const;
  QString connectionText() const;
  bool validating() const { return validating_; }
  QString validationText() const;
  bool healthChecking() const { return health_checking_; }
  bool healthEnabled() const { return !health_checking_ && lifecycle_.canCheckHealth(); }
  QString healthResultText() const;
  bool strictAvailable() const { return vuru_service_ != nullptr; }
  bool strictMode() const { return strict_mode_; }
  bool strictBusy() const { return strict_busy_; }
  bool checking() const { return checking_; }
  QStringList localCheckLines() const;
  bool checkFailed() const { return check_failed_; }
  bool admissionChecking() const { return admission_checking_; }
  QStringList admissionLines() const;
  bool protectionChecking() const { return protection_checking_; }
  QStringList protectionLines() const;
  bool hasRecoveryRecord() const;
  bool recoveryChecking() const { return recovery_checking_; }
  QString recoveryText() const;
  bool releasing() const { return releasing_; }
  bool releaseEnabled() const;
  QString releaseText() const;
  bool hostChecking() const { return host_checking_; }
  QString hostResultText() const;

  // For the tests: the raw results.
  const std::optional<HostStatus>& connection() const { return connection_; }
  const std::optional<HostStatus>& engineResult() const { return engine_result_; }
  const std::optional<HostStatus>& healthResult() const { return health_result_; }
  const std::optional<HostStatus>& hostResult() const { return host_result_; }
  const std::optional<QString>& selectedProfileId() const { return selected_profile_id_; }
  bool listing() const { return listing_; }
  bool pollRunning() const { return poll_running_; }
  int generation() const { return generation_; }

 signals:
  void changed();
  void editorTextChanged();
  // The page shows the Nimbar dialog and answers with nimbarDialogClosed.
  void nimbarDialogRequested();

 private:
  bool EditorNotBlank() const { return !editor_.trimmed().isEmpty(); }
  // The start, connect, stop and release first end the poll and begin a new generation.
  void BeginChange();
  void ClearStartResults();
  HostStatus Observed(const HostStatus& reply) const;
  // The common end of an action: awaits `call`, stores its outcome unless the screen is gone or
  // (for `generation`) a change of state began meanwhile, then clears `busy`.
  template <class T>
  Task<void> Finish(bool* busy, Task<T> call, std::optional<int> generation,
                    std::function<void(const Outcome<T>&)> store);
  Task<void> ListProfiles();
  Task<void> SaveProfile();
  Task<void> AddNimbar();
  Task<void> StartBody(bool connect);
  Task<void> StopBody();
  Task<void> PollLoop(uint64_t token);
  Task<void> PollConnection();
  void InitStrictMode();

  Options options_;
  const ConsoleClock& clock_;
  ConnectionLifecycle lifecycle_;
  StrictModeService* vuru_service_;

  bool strict_mode_ = false;
  bool strict_busy_ = false;
  QString editor_;
  bool checking_ = false;
  std::optional<diagnostics::LocalCheck> local_check_;
  bool check_failed_ = false;
  bool host_checking_ = false;
  std::optional<HostStatus> host_result_;
  bool admission_checking_ = false;
  std::optional<HostStatus> admission_result_;
  bool protection_checking_ = false;
  std::optional<HostStatus> protection_result_;
  bool recovery_checking_ = false;
  std::optional<ProxyRecoveryStatus> recovery_status_;
  std::optional<int> recovery_generation_;
  bool releasing_ = false;
  std::optional<HostStatus> release_result_;
  std::optional<int> release_generation_;
  bool validating_ = false;
  std::optional<HostStatus> validation_;
  bool starting_ = false;
  std::optional<HostStatus> engine_result_;
  bool connecting_ = false;
  std::optional<HostStatus> connection_;
  bool poll_running_ = false;
  uint64_t poll_token_ = 0;
  bool polling_ = false;
  int generation_ = 0;
  bool health_checking_ = false;
  std::optional<HostStatus> health_result_;
  bool health_failed_ = false;
  bool profile_busy_ = false;
  std::optional<QString> profile_error_;
  bool listing_ = false;
  std::optional<QString> list_error_;
  std::vector<StoredProfile> profiles_;
  int list_generation_ = 0;
  std::optional<QString> selected_profile_id_;
  bool show_json_ = true;
  std::optional<TaskSource<std::optional<QString>>> nimbar_dialog_;
};

}  // namespace vantora::ui::console
