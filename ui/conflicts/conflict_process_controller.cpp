/*
 * Finds, closes and checks processes of a competing application by running tasklist and taskkill.
 * An application name becomes a list of image names, the CSV listing is parsed into rows, and
 * matching rows yield the process ids that the other methods take. Every method returns at once
 * and answers through its callback; a tool that fails gives an empty list or false, not an error
 * of its own.
 */
#include "ui/conflicts/conflict_process_controller.h"

#include <QRegularExpression>
#include <chrono>

#include "ui/conflicts/tool_run.h"
#include "ui/conflicts/tool_text.h"

namespace vantora::ui::conflicts {
namespace {

using std::chrono::milliseconds;

// For the full listing. The single-process calls, including the filtered listing in isRunning, use
// the shorter limit below.
constexpr milliseconds kListWait{4000};
constexpr milliseconds kActionWait{3000};

// Splitting a CSV line leaves a quote on its first and last field; this removes them.
QString Unquoted(QString field) {
  field.remove(QLatin1Char('"'));
  return field.trimmed();
}

// True means that taskkill finished with exit code 0. Without /F that says the close request was
// delivered, not that the process has ended; isRunning answers that.
void RunTaskkill(const QStringList& args, std::function<void(bool)> done) {
  RunSystemTool(
      QStringLiteral("taskkill"), args, kActionWait,
      [done = std::move(done)](ToolRun run) { done(run.finished && run.exit_code == 0); });
}

}  // namespace

// The names are in lower case because findProcesses compares them exactly with lower-cased rows.
// An unknown application falls back to its own name, so " Foo" gives "foo.exe".
QStringList ConflictImageNames(const QString& app_name) {
  const QString key = app_name.trimmed().toLower();
  if (key == QStringLiteral("happ")) {
    return {QStringLiteral("happ.exe"), QStringLiteral("happd.exe"),
            QStringLiteral("sing-box.exe")};
  }
  if (key == QStringLiteral("wireguard")) return {QStringLiteral("wireguard.exe")};
  if (key == QStringLiteral("clash")) {
    return {QStringLiteral("clash.exe"), QStringLiteral("clash-verge.exe"),
            QStringLiteral("clash-meta.exe"), QStringLiteral("cfw.exe")};
  }
  if (key == QStringLiteral("tailscale")) {
    return {QStringLiteral("tailscale-ipn.exe"), QStringLiteral("tailscale.exe")};
  }
  if (key == QStringLiteral("openvpn")) {
    return {QStringLiteral("openvpn-gui.exe"), QStringLiteral("openvpn.exe")};
  }
  if (key == QStringLiteral("nekoray")) {
    return {QStringLiteral("nekoray.exe"), QStringLiteral("nekobox.exe")};
  }
  return {key + QStringLiteral(".exe")};
}

QList<TasklistRow> ParseTasklistCsv(const QString& text) {
  static const QRegularExpression kLineEnd(QStringLiteral("\r?\n"));
  QList<TasklistRow> rows;
  for (const QString& line : text.split(kLineEnd)) {
    if (line.trimmed().isEmpty()) continue;
    // Splits on the quotes and comma together, so a comma inside a field, as in a memory size of
    // "12,345 K", doesn't break it. A notice line has no such separator and is dropped by the size
    // check.
    const QStringList fields = line.split(QStringLiteral("\",\""));
    if (fields.size() < 2) continue;
    bool ok = false;
    const qint64 pid = Unquoted(fields[1]).toLongLong(&ok);
    // Without a numeric process id the line isn't a process row.
    if (!ok) continue;
    rows.append(TasklistRow{Unquoted(fields[0]).toLower(), pid});
  }
  return rows;
}

void WindowsConflictProcessController::findProcesses(
    const QString& app_name, std::function<void(QList<ConflictProcessInfo>)> done) {
  const QStringList images = ConflictImageNames(app_name);
  RunSystemTool(QStringLiteral("tasklist"),
                {QStringLiteral("/FO"), QStringLiteral("CSV"), QStringLiteral("/NH")}, kListWait,
                [images, done = std::move(done)](ToolRun run) {
                  QList<ConflictProcessInfo> found;
                  // A failed listing gives the same empty list as no match, so the caller can't
                  // tell the two apart.
                  if (run.finished && run.exit_code == 0) {
                    for (const TasklistRow& row : ParseTasklistCsv(DecodeOemOrUtf8(run.out))) {
                      if (images.contains(row.image_name))
                        found.append(ConflictProcessInfo{row.pid});
                    }
                  }
                  done(std::move(found));
                });
}

// Without /F the process is asked to close and may refuse or take its time.
void WindowsConflictProcessController::requestGracefulClose(qint64 pid,
                                                            std::function<void(bool)> done) {
  RunTaskkill({QStringLiteral("/PID"), QString::number(pid)}, std::move(done));
}

void WindowsConflictProcessController::isRunning(qint64 pid, std::function<void(bool)> done) {
  RunSystemTool(QStringLiteral("tasklist"),
                {QStringLiteral("/FI"), QStringLiteral("PID eq ") + QString::number(pid),
                 QStringLiteral("/FO"), QStringLiteral("CSV"), QStringLiteral("/NH")},
                kActionWait, [pid, done = std::move(done)](ToolRun run) {
                  // Stays false when the listing doesn't finish, so false means that no row was
                  // seen.
                  bool running = false;
                  if (run.finished) {
                    // The notice for an empty listing is translated ("INFO:" on an English
                    // system only), so only a row with the process id proves it is running.
                    for (const TasklistRow& row : ParseTasklistCsv(DecodeOemOrUtf8(run.out))) {
                      if (row.pid == pid) running = true;
                    }
                  }
                  done(running);
                });
}

// /F ends the process without asking it, so it gets no chance to save or clean up.
void WindowsConflictProcessController::forceTerminate(qint64 pid, std::function<void(bool)> done) {
  RunTaskkill({QStringLiteral("/F"), QStringLiteral("/PID"), QString::number(pid)},
              std::move(done));
}

}  // namespace vantora::ui::conflicts
