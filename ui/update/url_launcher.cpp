#include "ui/update/url_launcher.h"

#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>
#include <QUrl>

#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/run_bounded.h"
#include "ui/update/update_info.h"

namespace vantora::ui::update {
namespace {

// rundll32 with url.dll's protocol handler, from the system folder.
bool RunProtocolHandler(const std::string& target) {
  const std::filesystem::path system = platform::SystemFolder();
  if (system.empty()) return false;
  platform::SpawnOptions options;
  options.exe = system / platform::ExecutableName("rundll32.exe");
  options.argv = {options.exe.string(), "url.dll,FileProtocolHandler", target};
  Result<platform::BoundedRun> run =
      platform::RunBounded(Context::Background(), options, std::chrono::seconds(30));
  return run && !run->timed_out && run->exit.exit_code == 0;
}

}  // namespace

bool UrlLauncherHelper::openUrl(const QString& url) {
  const QString trimmed = url.trimmed();
  if (trimmed.isEmpty()) return false;
  if (UpdateInfo::isAllowedBrowserUrl(trimmed.toStdString())) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(trimmed);
    return RunProtocolHandler(trimmed.toStdString());
  }
  const QUrl parsed(trimmed, QUrl::StrictMode);
  const QString scheme = parsed.isValid() && !parsed.scheme().isEmpty() ? parsed.scheme()
                                                                        : QStringLiteral("none");
  const QString host = parsed.isValid() && !parsed.host().isEmpty() ? parsed.host()
                                                                    : QStringLiteral("none");
  qDebug().noquote() << QStringLiteral(
                            "UrlLauncherHelper: Rejected URL with disallowed scheme (%1) or host (%2)")
                            .arg(scheme, host);
  return false;
}

bool UrlLauncherHelper::openDateAndTimeSettings() {
  return RunProtocolHandler("ms-settings:dateandtime");
}

}  // namespace vantora::ui::update
