/*
 * Copies a report file into the profile's Downloads folder and starts the Windows shell with a
 * file selected. Both functions tell failure through the return value: the save hands back the
 * path it was given and the opener returns false, so a caller can pass the first one's result
 * straight to the second. They share no state, and both block while they work.
 */
#include "ui/support_screen/report_fallback.h"

#include <QDebug>
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/platform/filesec/data_folder.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/run_bounded.h"
#include "ui/support/support_report_service.h"

namespace vantora::ui::support_screen {
namespace {

namespace stdfs = std::filesystem;

// The shell answers at once; a starter still running after this is given up on.
constexpr std::chrono::seconds kShellLimit{30};

bool InDownloadsFolder(const QString& path) {
  const QString lower = path.toLower();
  return lower.contains(QStringLiteral("\\downloads\\")) ||
         lower.contains(QStringLiteral("/downloads/"));
}

void Note(const char* what, const Error& error) {
  qDebug().noquote() << "Support report fallback:" << what << QString::fromStdString(error.Text());
}

}  // namespace

QString SaveReportToDownloads(const QString& path) {
  if (InDownloadsFolder(path)) return path;
  Result<stdfs::path> profile = platform::KnownFolder(platform::KnownFolderId::kUserProfile);
  if (!profile) {
    Note("no user profile:", profile.error());
    return path;
  }
  // Either separator may come last, so the later one wins. With neither, both searches give -1 and
  // mid(0) keeps the whole string.
  const QString name =
      path.mid(std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/'))) + 1);
  const stdfs::path downloads = *profile / "Downloads";
  Result<platform::FileHandle> folder =
      platform::EnsureUserFolder(downloads, platform::UserFolderAccess::kKeepReaders);
  if (!folder) {
    Note("no Downloads folder:", folder.error());
    return path;
  }
  if (!fs::IsPlainName(name.toStdString())) return path;
  Result<fs::CappedRead> report =
      fs::ReadCapped(path.toStdString(), support::kSupportReportReadLimit);
  if (!report) {
    Note("report not read:", report.error());
    return path;
  }
  // A report over the limit stays where it is, since the capped data could be a cut archive.
  if (report->too_large) return path;
  // `folder` owns the handle passed here, so it has to outlive the write.
  const Status copied =
      fs::WriteFileAtomicAt(fs::Folder{folder->native(), downloads}, name.toStdString(),
                            report->data, fs::FileSharing::kOwnerOnly);
  if (!copied) {
    Note("copy failed:", copied.error());
    return path;
  }
  return QString::fromStdString((downloads / name.toStdString()).string());
}

bool OpenFolderWithFile(const QString& path) {
  Result<stdfs::path> windows = platform::KnownFolder(platform::KnownFolderId::kWindows);
  if (!windows) return false;
  platform::SpawnOptions options;
  options.exe = *windows / platform::ExecutableName("explorer.exe");
  options.argv = {options.exe.string(), "/select,", path.toStdString()};
  Result<platform::BoundedRun> run =
      platform::RunBounded(Context::Background(), options, kShellLimit);
  return run && !run->timed_out && run->exit.exit_code == 0;
}

}  // namespace vantora::ui::support_screen
