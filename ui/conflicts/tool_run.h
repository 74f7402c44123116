// One bounded run of a system tool from the system folder (never PATH), with the UI's own
// environment, reported once on the UI thread. A tool that outlives its wait is killed.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>

namespace vantora::ui::conflicts {

struct ToolRun {
  bool finished = false;  // started and exited within the wait
  int exit_code = -1;     // -1 when it did not exit normally
  QByteArray out;         // its standard output as it came
};

// `tool` is a bare name ("netsh"); the callback runs later, never inside the call.
void RunSystemTool(const QString& tool, const QStringList& args, std::chrono::milliseconds wait,
                   std::function<void(ToolRun)> done);

}  // namespace vantora::ui::conflicts
