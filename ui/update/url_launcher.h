// Opening web links in the user's browser, and the Windows date and time settings. Every link
// goes through the browser host list first; an allowed one is also left on the clipboard, so
// the user can paste it when no browser opens. `rundll32` is run from the system folder the
// platform names, never found through the search path.
#pragma once

#include <QString>
#include <functional>

namespace vantora::ui::update {

class UrlLauncherHelper {
 public:
  UrlLauncherHelper() = delete;

  // True when the browser was started and the starter exited with code 0.
  static bool openUrl(const QString& url);
  static bool openDateAndTimeSettings();
};

}  // namespace vantora::ui::update
