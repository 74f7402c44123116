// Where the desktop client keeps the user's subscription (vuru_subscription.json in the
// account's Vantora folder) and the operations that load, store and replace it. The file is
// sealed to the account with the data protection port and replaced atomically, in a folder no
// other account can change; every file failure is silent and means "no subscription".
#pragma once

#include <QDateTime>
#include <QString>
#include <expected>
#include <filesystem>
#include <optional>

#include "client/runtime/internal/errors/error.h"
#include "ui/vuru/vuru_subscription.h"

namespace vantora::ui::vuru {

inline constexpr char kSubscriptionFileName[] = "vuru_subscription.json";
// Files larger than this are no subscription; loading one gives nothing.
inline constexpr size_t kSubscriptionReadCap = 1 << 20;

inline constexpr char kMsgEmptySubscriptionLink[] = "Ссылка подписки не может быть пустой";
inline constexpr char kMsgInvalidSubscriptionLink[] =
    "Неверный формат ссылки. Требуется HTTPS-ссылка на домен Vantora";

class VuruSubscriptionStore {
 public:
  // `file` none: the subscription lives in memory only. The stored one is loaded at once.
  explicit VuruSubscriptionStore(std::optional<std::filesystem::path> file);

  // An existing file under %LOCALAPPDATA%\Vantora, else under %APPDATA%\Vantora; else the
  // file's place in the Vantora folder of the first of the user's application data folders
  // (platform::UserAppDataFolders: LOCALAPPDATA, APPDATA, this platform's local application
  // data folder). Relative or empty variables are skipped. The folder is checked as the
  // account's own and made when missing (platform::UserFolderIn); one that fails the check is
  // the error, never a reason to look elsewhere.
  static Result<std::filesystem::path> ResolveDefaultStorageFile();
  // The same, or none when it fails: the subscription then lives in memory only, and the
  // reason goes to the debug output as "VuruSubscriptionStore storage error: <text>".
  static std::optional<std::filesystem::path> DefaultStorageFile();

  // The held subscription, loading the stored one first when none is held.
  std::optional<VuruSubscription> getSubscription();
  // The held subscription as it is; reads nothing.
  const std::optional<VuruSubscription>& updateSubscription() const { return held_; }
  // Validates and stores a new link with the plan "Vantora" and nothing else known. Fails with
  // the Russian message for an empty or refused link; the held subscription then stays.
  std::expected<VuruSubscription, QString> saveSubscription(const QString& text);
  // After the host refused the subscription as expired or revoked: the held one keeps its link
  // and plan and expires one second before `now`.
  void markExpired(const QDateTime& now);

  // Reads the file into the held subscription. A file still carrying the retired `rawConfig`
  // member, or one stored unsealed, is written again at once (deleted when it holds no link).
  void loadStoredSubscription();
  // Writes the file anew for a subscription, deletes it for none.
  void persistSubscription(const std::optional<VuruSubscription>& subscription);

  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  std::optional<std::filesystem::path> file_;
  std::optional<VuruSubscription> held_;
};

}  // namespace vantora::ui::vuru
