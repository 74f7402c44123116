// Opening web links in the user's browser, and the Windows date and time settings. Every link
// goes through the browser host list first; an allowed one is also left on the clipboard, so
// the user can paste it when no browser opens. `rundll32` is run from the system folder the
// platform names, never found through the search path. Every link the UI opens goes through here.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

namespace vantora::ui::update {

class UrlLauncherHelper {
 public:
  UrlLauncherHelper() = delete;

  // True when the browser was started and the starter exited with code 0. Blocks until the
  // starter ends; runs on the UI thread (the clipboard lives there).
  static bool openUrl(const QString& url);
  static bool openDateAndTimeSettings();

  // The same without blocking the caller: the link is checked and put on the clipboard at once,
  // the starter runs on a worker thread, and `done` (may be empty) gets the result later on
  // `owner`'s thread; never when `owner` went first. Called on the UI thread.
  static void openUrlAsync(QObject* owner, const QString& url,
                           std::function<void(bool)> done = nullptr);
  static void openDateAndTimeSettingsAsync(QObject* owner,
                                           std::function<void(bool)> done = nullptr);
};

}  // namespace vantora::ui::update
