/*
 * Finds an engine by id: the id gives the paths of the executable and its build record, the record
 * is read under a size cap and decoded, and its digest goes with the executable's path to
 * NewProcess. The digest is only passed on here, not compared with the file.
 */
#include "client/runtime/engine/core/identity.h"

#include <nlohmann/json.hpp>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/engine/core/lenient_json.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::engine {
namespace {

// Build records are a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxBuildRecordBytes = size_t{1} << 20;

}  // namespace

Result<BuildRecord> DecodeBuildRecord(std::string_view text) {
  Result<nlohmann::ordered_json> doc = ParseLenientObject(text);
  // A document of just `null` gets through as an empty object and yields a record with an empty
  // id, which LocateEngine then refuses for any named engine.
  if (!doc) return ErrBinary;
  BuildRecord record;
  json::OrderedBinder identity(*doc, kLenientBind);
  // Both fields share one binder, so a wrong type in either refuses the record.
  identity.Optional("id", &record.id).Optional("sha256", &record.sha256);
  if (!identity.Finish()) return ErrBinary;
  // The release label and revision name the build for the VPN session's pinned pair only; a
  // value of another type stays empty here, which that comparison refuses in turn.
  for (auto [name, field] :
       {std::pair{"version", &record.version}, std::pair{"revision", &record.revision}}) {
    // A fresh binder for each label keeps a bad version from affecting the revision, or either
    // from failing the record.
    json::OrderedBinder label(*doc, kLenientBind);
    (void)label.Optional(name, field).Finish();
  }
  return record;
}

std::filesystem::path EnginesFolder(const std::filesystem::path& install_dir) {
  return install_dir / "engines";
}

std::filesystem::path EngineExecutablePath(const std::filesystem::path& engines_dir,
                                           std::string_view id) {
  return engines_dir / platform::ExecutableName(std::string(id) + ".exe");
}

std::filesystem::path BuildRecordPath(const std::filesystem::path& engines_dir,
                                      std::string_view id) {
  return engines_dir / (std::string(id) + ".build.json");
}

Result<std::string> ReadBuildRecord(const std::filesystem::path& engines_dir, std::string_view id) {
  Result<fs::CappedRead> read =
      fs::ReadCapped(BuildRecordPath(engines_dir, id), kMaxBuildRecordBytes);
  if (!read) return read.error();
  // A record over 1 MiB is refused whole and never decoded from its first part.
  if (read->too_large) return ErrBinary;
  return std::move(read->data);
}

Result<std::shared_ptr<Process>> LocateEngine(const std::filesystem::path& engines_dir,
                                              std::string_view id,
                                              const std::filesystem::path& work_root) {
  Result<std::string> text = ReadBuildRecord(engines_dir, id);
  if (!text) return text.error();
  Result<BuildRecord> record = DecodeBuildRecord(*text);
  if (!record) return record.error();
  // Stops a record saved under another engine's file name from supplying its digest; the match is
  // exact, including case.
  if (record->id != id) return ErrBinary;
  return NewProcess(id, EngineExecutablePath(engines_dir, id), record->sha256, work_root);
}

}  // namespace vantora::engine
