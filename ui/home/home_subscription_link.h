// The home screen's subscription link: the stored subscription as last read, the link field
// (which shows the masked link of a held subscription), the editor, the save, refresh, paste
// and clipboard offer behind the cards, the messenger login's link stored as a pasted one, the
// renewal page and the refresh when the user comes back from it (at most once per 20 s for half
// an hour), and the error or notice line under the card, never both from one step.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "client/runtime/internal/context/clock.h"
#include "ui/vuru/vuru_subscription.h"

namespace vantora::ui::home {

class HomeSessionClient;
class HomeStatusFollower;

// The prompt the link field may hold in place of a link.
inline constexpr char kMsgCardPrompt[] = "Нажмите «Приложение Vantora» в боте или вставьте ссылку";
inline constexpr char kMsgExpiredRenew[] = "Подписка истекла — продлите в боте";

class HomeSubscriptionLink : public QObject {
  Q_OBJECT

 public:
  struct Options {
    HomeSessionClient* client = nullptr;           // not owned
    const HomeStatusFollower* follower = nullptr;  // not owned: the session's status
    Clock* clock = nullptr;                        // not owned
    std::function<QString()> readClipboard;        // required
    std::function<void(const QUrl&)> openUrl;      // required
    QUrl renewalUrl;
  };

  explicit HomeSubscriptionLink(Options options, QObject* parent = nullptr);
  ~HomeSubscriptionLink() override;

  const std::optional<vuru::VuruSubscription>& subscription() const { return subscription_; }
  const QString& linkText() const { return link_text_; }
  bool editing() const { return editing_; }
  bool saving() const { return saving_; }
  const std::optional<QString>& error() const { return error_; }
  const std::optional<QString>& notice() const { return notice_; }
  // The field is empty and the clipboard holds a valid link.
  bool hasClipboardOffer() const;
  // The held subscription's link masked; empty without one.
  QString maskedLink() const;

  // The stored subscription read at start: the editor opens without one, and an empty field
  // shows the masked link of one (not told: the caller repaints).
  void Load(std::optional<vuru::VuruSubscription> stored);
  // A subscription a restore found (none: nothing changes; not told).
  void AdoptRestored(std::optional<vuru::VuruSubscription> found);
  // `text` in the error line (the notice stays).
  void ShowError(const QString& text);
  // `text` in the error line in place of the notice.
  void ShowRefusal(const QString& text);
  // An imported link the user confirmed: put into the field and stored.
  void SaveImported(const QString& link);

  void setLinkText(const QString& text);
  void save();
  // The save control of the cards: the clipboard's link first when it is offered.
  void saveFromCard();
  void refresh();
  void toggleEditing();
  void collapseEditor();
  void pasteFromClipboard();
  void clear();
  void checkClipboard();
  void renew();
  // The application came back to the foreground: a refresh while a renewal is watched.
  void Resumed();
  void requestTelegramLogin();
  // Stores the messenger login's link as a pasted one; the empty text when stored, else the
  // reason it was refused.
  QString saveLoginLink(const QString& link);

 signals:
  void changed();
  // Both link fields give up the focus.
  void focusReleased();
  void telegramLoginRequested();

 private:
  void Store(const QString& link);
  void ClearOutcome();
  QDateTime Now() const;

  Options options_;
  std::optional<vuru::VuruSubscription> subscription_;
  QString link_text_;
  bool editing_ = false;
  bool saving_ = false;
  std::optional<QString> error_;
  std::optional<QString> notice_;
  std::optional<QString> clipboard_link_;
  std::optional<QDateTime> renew_opened_at_;
  std::optional<QDateTime> last_renew_refresh_at_;
};

}  // namespace vantora::ui::home
