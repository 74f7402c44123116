/*
 * Finds the default place of the settings file and reads, replaces and deletes the file there.
 * DefaultSettingsStorage resolves the path once and picks the storage: one bound to the file, or
 * one that holds the reason no place was found and repeats it on reads and writes. Read failures
 * are logged and become an empty result, while write failures go back to the caller as a Status.
 */
#include "ui/settings/settings_storage.h"

#include <QDebug>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::ui::settings {
namespace {

namespace stdfs = std::filesystem;

// How long one save may wait for a file that another program holds open.
constexpr auto kWriteBudget = std::chrono::seconds(5);

void SettingsLoadError(const std::string& text) {
  qDebug().noquote() << QStringLiteral("SettingsService.load error: ") +
                            QString::fromStdString(text);
}

}  // namespace

// Takes the first base folder alone: when that one fails the check, its error is returned and the
// later ones are not tried.
Result<stdfs::path> FileSettingsStorage::ResolveDefaultFile() {
  const std::vector<stdfs::path> bases = platform::UserAppDataFolders();
  if (bases.empty()) {
    return Error::Win(win::kErrorPathNotFound, "no application data folder for this account");
  }
  Result<stdfs::path> folder = platform::UserFolderIn(bases.front(), "Vantora");
  if (!folder) return folder.error();
  return *folder / kSettingsFileName;
}

std::optional<std::string> UnplacedSettingsStorage::Read() {
  SettingsLoadError(why_.Text());
  return std::nullopt;
}

Status UnplacedSettingsStorage::Write(std::string_view) { return why_; }

std::unique_ptr<SettingsStorage> DefaultSettingsStorage() {
  Result<stdfs::path> file = FileSettingsStorage::ResolveDefaultFile();
  if (!file) return std::make_unique<UnplacedSettingsStorage>(file.error());
  return std::make_unique<FileSettingsStorage>(*file);
}

std::optional<std::string> FileSettingsStorage::Read() {
  auto read = fs::ReadCapped(file_, kSettingsReadCap);
  // A missing file is a first start; any other failure leaves the defaults and is told.
  if (!read) {
    // Both codes mean there is no file yet, the second when a folder on the way is missing too, so
    // neither is logged.
    if (read.error().WinCode() != win::kErrorFileNotFound &&
        read.error().WinCode() != win::kErrorPathNotFound) {
      SettingsLoadError(read.error().Text());
    }
    return std::nullopt;
  }
  // The cap is 1 << 20, that is 1048576 bytes. A longer file is dropped whole, since a cut text
  // would not be a complete document.
  if (read->too_large) {
    SettingsLoadError("the settings file is larger than " + std::to_string(kSettingsReadCap) +
                      " bytes");
    return std::nullopt;
  }
  if (!strings::IsValidUtf8(read->data)) {
    SettingsLoadError("the settings file is not UTF-8");
    return std::nullopt;
  }
  return std::move(read->data);
}

Status FileSettingsStorage::Write(std::string_view text) {
  // A bare file name has an empty parent and needs no folder made.
  if (stdfs::path parent = file_.parent_path(); !parent.empty()) {
    if (auto made = fs::MkdirAll(parent); !made) return made;
  }
  auto scope = WithTimeout(Context::Background(), kWriteBudget);
  return fs::WriteFileAtomic(scope.ctx, file_, text);
}

// Clear reports nothing: a file that cannot be removed is read back at the next start.
void FileSettingsStorage::Clear() { (void)fs::RemoveFile(file_, /*missing_ok=*/true); }

}  // namespace vantora::ui::settings
