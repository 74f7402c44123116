/*
 * Hands a web link or the date and time settings page to the Windows protocol handler by starting
 * rundll32. A link first passes AllowedLink, which trims it, checks its host and fills the
 * clipboard; the settings target is a constant and skips that step. The blocking calls then run
 * the starter on the calling thread, while the asynchronous ones pass it to a worker through
 * RunOff, which brings the result back to the callback.
 */
#include "ui/update/url_launcher.h"

#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>
#include <QUrl>

#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/run_bounded.h"
#include "ui/support/backend_post.h"
#include "ui/update/update_info.h"

namespace vantora::ui::update {
namespace {

constexpr char kDateAndTimeSettings[] = "ms-settings:dateandtime";

// rundll32 with url.dll's protocol handler, from the system folder.
bool RunProtocolHandler(const std::string& target) {
  const std::filesystem::path system = platform::SystemFolder();
  // Joined to an empty folder, the program would be a relative name instead of a full path.
  if (system.empty()) return false;
  platform::SpawnOptions options;
  options.exe = system / platform::ExecutableName("rundll32.exe");
  options.argv = {options.exe.string(), "url.dll,FileProtocolHandler", target};
  Result<platform::BoundedRun> run =
      platform::RunBounded(Context::Background(), options, std::chrono::seconds(30));
  // A run that hit the 30 second limit counts as failed, whatever exit code it carries.
  return run && !run->timed_out && run->exit.exit_code == 0;
}

// The trimmed link when the browser list allows it, left on the clipboard (a failure there is
// ignored); none, with the debug line, when it does not.
std::optional<std::string> AllowedLink(const QString& url) {
  const QString trimmed = url.trimmed();
  // A blank link is refused without a debug line.
  if (trimmed.isEmpty()) return std::nullopt;
  if (UpdateInfo::isAllowedBrowserUrl(trimmed.toStdString())) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(trimmed);
    return trimmed.toStdString();
  }
  // Parsed only for the debug line, which names scheme and host and so keeps the path, query and
  // user information out of the log.
  const QUrl parsed(trimmed, QUrl::StrictMode);
  const QString scheme = parsed.isValid() && !parsed.scheme().isEmpty() ? parsed.scheme()
                                                                        : QStringLiteral("none");
  const QString host = parsed.isValid() && !parsed.host().isEmpty() ? parsed.host()
                                                                    : QStringLiteral("none");
  qDebug().noquote() << QStringLiteral(
                            "UrlLauncherHelper: Rejected URL with disallowed scheme (%1) or host (%2)")
                            .arg(scheme, host);
  return std::nullopt;
}

// Both arguments are moved into the closures because they must outlive this call.
void RunOff(QObject* owner, std::string target, std::function<void(bool)> done) {
  support::RunOffThread<bool>(
      owner, [target = std::move(target)] { return RunProtocolHandler(target); },
      [done = std::move(done)](bool opened) {
        // Calling an empty std::function would throw.
        if (done) done(opened);
      });
}

}  // namespace

bool UrlLauncherHelper::openUrl(const QString& url) {
  const std::optional<std::string> link = AllowedLink(url);
  // A refused link stops here, before the starter runs.
  return link && RunProtocolHandler(*link);
}

bool UrlLauncherHelper::openDateAndTimeSettings() { return RunProtocolHandler(kDateAndTimeSettings); }

void UrlLauncherHelper::openUrlAsync(QObject* owner, const QString& url,
                                     std::function<void(bool)> done) {
  std::optional<std::string> link = AllowedLink(url);
  if (!link) {
    // Later, as an opened link would answer.
    if (done) QMetaObject::invokeMethod(owner, [done] { done(false); }, Qt::QueuedConnection);
    return;
  }
  RunOff(owner, std::move(*link), std::move(done));
}

void UrlLauncherHelper::openDateAndTimeSettingsAsync(QObject* owner,
                                                     std::function<void(bool)> done) {
  RunOff(owner, kDateAndTimeSettings, std::move(done));
}

}  // namespace vantora::ui::update
