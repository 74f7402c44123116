// Finding and ending the processes of a competing VPN application through the system's
// tasklist and taskkill. Every operation calls back once, later, on the UI thread; a tool that
// fails, cannot start or outlives its wait gives the operation's stated default.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

namespace vantora::ui::conflicts {

struct ConflictProcessInfo {
  qint64 process_id = 0;
};

class ConflictProcessController {
 public:
  virtual ~ConflictProcessController() = default;
  // The application's processes in listing order; empty on any failure.
  virtual void findProcesses(const QString& app_name,
                             std::function<void(QList<ConflictProcessInfo>)> done) = 0;
  // Asks the process to close (no force); true when the request was delivered.
  virtual void requestGracefulClose(qint64 pid, std::function<void(bool)> done) = 0;
  // False also when the answer cannot be had.
  virtual void isRunning(qint64 pid, std::function<void(bool)> done) = 0;
  virtual void forceTerminate(qint64 pid, std::function<void(bool)> done) = 0;
};

// The image names of an application ("clash" → clash.exe, clash-verge.exe, …); any other name N
// stands for N.exe.
QStringList ConflictImageNames(const QString& app_name);

struct TasklistRow {
  QString image_name;  // lower case
  qint64 pid = 0;
};
// The rows of `tasklist /FO CSV /NH` output; lines that are no such row (the notice a filter
// with no match prints, in whatever language) are skipped.
QList<TasklistRow> ParseTasklistCsv(const QString& text);

class WindowsConflictProcessController : public ConflictProcessController {
 public:
  void findProcesses(const QString& app_name,
                     std::function<void(QList<ConflictProcessInfo>)> done) override;
  void requestGracefulClose(qint64 pid, std::function<void(bool)> done) override;
  // Running when the filtered listing holds a row with this process id.
  void isRunning(qint64 pid, std::function<void(bool)> done) override;
  void forceTerminate(qint64 pid, std::function<void(bool)> done) override;
};

}  // namespace vantora::ui::conflicts
