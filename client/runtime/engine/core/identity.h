// Engine identity: a core's executable in the `engines` folder beside its build record, which
// names the engine and the SHA-256 digest the executable must have.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/engine/core/runner.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::engine {

// The fields the system reads of a build record.
struct BuildRecord {
  std::string id;
  std::string sha256;
  std::string version;
  std::string revision;
};

// Decodes a record leniently (unknown members ignored, names without regard to case). A
// document that is not a JSON object, or an `id` or `sha256` that is not text, is ErrBinary;
// `version` and `revision` are kept when they are text and left empty otherwise.
Result<BuildRecord> DecodeBuildRecord(std::string_view text);

// `engines` in the given install folder.
std::filesystem::path EnginesFolder(const std::filesystem::path& install_dir);
// <engines>/<id>.exe as this platform names executables (<engines>/<id> on Linux).
std::filesystem::path EngineExecutablePath(const std::filesystem::path& engines_dir,
                                           std::string_view id);
// <engines>/<id>.build.json.
std::filesystem::path BuildRecordPath(const std::filesystem::path& engines_dir,
                                      std::string_view id);

// Reads the whole record file; a read failure is returned unchanged.
Result<std::string> ReadBuildRecord(const std::filesystem::path& engines_dir, std::string_view id);

// The runner of engine `id`: reads and decodes its record, requires the record to name `id`
// (ErrBinary otherwise), then NewProcess with the record's digest. A record that cannot be read
// gives the read failure unchanged.
Result<std::shared_ptr<Process>> LocateEngine(const std::filesystem::path& engines_dir,
                                              std::string_view id,
                                              const std::filesystem::path& work_root);

}  // namespace vantora::engine
