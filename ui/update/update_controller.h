// The platform-neutral update controller over the unsigned update client: it checks
// latest.json, decides whether the offered version is newer and mandatory, and lets the user
// hide an optional update. Its banner model decides what the card shows; the only install
// route it offers is opening the download link in the browser or copying it.
//
// Lives on the UI thread; the client's blocking check runs on a worker thread and its result
// comes back to the UI thread. Nothing is announced after `dispose`.
#pragma once

#include <QFutureSynchronizer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "ui/update/update_client.h"
#include "ui/update/update_info.h"

namespace vantora::ui::update {

enum class UpdateStatus { idle, checking, available, upToDate };

// "UpdateStatus.<name>".
QString ToString(UpdateStatus status);

struct UpdateState {
  UpdateStatus status = UpdateStatus::idle;
  std::optional<UpdateInfo> info;
  bool mandatory = false;
  bool isDismissed = false;
  std::optional<WallTime> lastChecked;

  struct Replace {
    std::optional<UpdateStatus> status = std::nullopt;
    std::optional<bool> isDismissed = std::nullopt;
    std::optional<WallTime> lastChecked = std::nullopt;
  };
  // `info` and `mandatory` are always carried over.
  UpdateState copyWith(const Replace& replace) const;
  bool isNewer(std::string_view version) const;
  bool operator==(const UpdateState&) const = default;
  size_t hashCode() const;
  std::string toString() const;
};

class UpdateController : public QObject {
  Q_OBJECT

 public:
  // `client` is asked on a worker thread; `clock` gives `lastChecked` (the system clock when
  // null). No periodic check is made: the owner calls checkForUpdate.
  UpdateController(std::shared_ptr<UpdateClient> client, std::string currentVersion,
                   Clock* clock = nullptr, QObject* parent = nullptr);
  ~UpdateController() override;

  // Calls `done` when the check is over (not after dispose); never fails.
  void checkForUpdate(std::function<void()> done = nullptr);
  void dismiss();
  void dispose();

  const UpdateState& state() const { return state_; }
  const std::string& currentVersion() const { return current_version_; }
  bool isDisposed() const { return disposed_; }

 signals:
  void changed();

 private:
  std::shared_ptr<UpdateClient> client_;
  std::string current_version_;
  Clock* clock_;
  UpdateState state_;
  bool disposed_ = false;
  ScopedContext work_ = WithCancel(Context::Background());
  // The check on the thread pool; its result comes back to this object, so it is not destroyed
  // before that work has ended (cancelled by dispose, it ends promptly).
  QFutureSynchronizer<void> running_;
};

// What the update card shows for a controller: nothing unless an update is available and not
// hidden; the title, the running version (and for a mandatory update the minimum supported
// one), the change lines or the notes, the close button of an optional update, and the two
// actions. Opening the link goes through `opener` (the URL launcher in the program).
class UpdateBannerModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool mandatory READ mandatory NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString body READ body NOTIFY changed)
  Q_PROPERTY(QStringList changes READ changes NOTIFY changed)
  Q_PROPERTY(QString notes READ notes NOTIFY changed)
  Q_PROPERTY(bool canClose READ canClose NOTIFY changed)
  Q_PROPERTY(QString downloadLabel READ downloadLabel NOTIFY changed)
  // The notice under the card: empty, the copy notice (2 s), or the browser's outcome (until
  // closed, with its action "Скопировать").
  Q_PROPERTY(QString notice READ notice NOTIFY changed)
  Q_PROPERTY(bool noticeHasAction READ noticeHasAction NOTIFY changed)

 public:
  using Opener = std::function<bool(const QString& url)>;
  explicit UpdateBannerModel(UpdateController* controller, Opener opener = nullptr,
                             QObject* parent = nullptr);

  bool shown() const;
  bool mandatory() const;
  QString title() const;
  QString body() const;
  QStringList changes() const;
  QString notes() const;
  bool canClose() const;
  QString downloadLabel() const;
  QString notice() const { return notice_text_; }
  bool noticeHasAction() const { return notice_action_; }

  Q_INVOKABLE QColor background(bool dark) const;
  Q_INVOKABLE QColor border(bool dark) const;

  Q_INVOKABLE void close();
  Q_INVOKABLE void copyUrl();
  Q_INVOKABLE void download();
  Q_INVOKABLE void dismissNotice();

 signals:
  void changed();

 private:
  void ShowNotice(QString text, bool action, bool timed);

  UpdateController* controller_;
  Opener opener_;
  QString notice_text_;
  bool notice_action_ = false;
  QTimer notice_timer_;
};

}  // namespace vantora::ui::update
