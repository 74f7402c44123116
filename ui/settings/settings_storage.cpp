#include "ui/settings/settings_storage.h"

#include <QDebug>
#include <cstdlib>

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

std::optional<stdfs::path> AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // An empty or relative value would put the file wherever the current folder happens to be.
  if (value == nullptr || *value == '\0') return std::nullopt;
  stdfs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<stdfs::path> BaseFolder() {
  if (auto local = AbsoluteEnv("LOCALAPPDATA")) return local;
  if (auto roaming = AbsoluteEnv("APPDATA")) return roaming;
  if (auto local = platform::KnownFolder(platform::KnownFolderId::kLocalAppData)) return *local;
  if (auto temp = platform::KnownFolder(platform::KnownFolderId::kTemp)) return *temp;
  return std::nullopt;
}

}  // namespace

stdfs::path FileSettingsStorage::ResolveDefaultFile() {
  if (auto base = BaseFolder()) {
    stdfs::path folder = *base / "Vantora";
    if (fs::MkdirAll(folder, 0700).has_value()) return folder / kSettingsFileName;
  }
  std::error_code ec;
  stdfs::path current = stdfs::current_path(ec);
  return ec ? stdfs::path(kSettingsFileName) : current / kSettingsFileName;
}

std::optional<std::string> FileSettingsStorage::Read() {
  auto read = fs::ReadCapped(file_, kSettingsReadCap);
  // A missing file is a first start; any other failure leaves the defaults and is told.
  if (!read) {
    if (read.error().WinCode() != win::kErrorFileNotFound &&
        read.error().WinCode() != win::kErrorPathNotFound) {
      SettingsLoadError(read.error().Text());
    }
    return std::nullopt;
  }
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
  if (stdfs::path parent = file_.parent_path(); !parent.empty()) {
    if (auto made = fs::MkdirAll(parent, 0700); !made) return made;
  }
  auto scope = WithTimeout(Context::Background(), kWriteBudget);
  return fs::WriteFileAtomic(scope.ctx, file_, text, 0600);
}

// Clear reports nothing: a file that cannot be removed is read back at the next start.
void FileSettingsStorage::Clear() { (void)fs::RemoveFile(file_, /*missing_ok=*/true); }

}  // namespace vantora::ui::settings
