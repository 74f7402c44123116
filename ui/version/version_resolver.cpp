/*
 * Finds the version and the build number by falling through sources until one yields a non-empty
 * value. Candidate paths are listed from `Sources` alone, in order of preference, and parsed one
 * by one; a file that is absent, too long or malformed gives nothing and the search moves on. The
 * build number is never sought in `build-manifest.json`, so the two values may come from different
 * files. Each call searches afresh, with no state kept between calls.
 */
#include "ui/version/version_resolver.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/folders/known_folders.h"

#ifndef VANTORA_APP_VERSION
#error "the application version must be defined by the build"
#endif

namespace vantora::ui::version {
namespace {

namespace stdfs = std::filesystem;

// Manifests are small; anything longer is not one.
constexpr size_t kMaxManifestFile = 1 << 20;

std::string Trim(std::string_view text) { return std::string(strings::TrimAsciiWhitespace(text)); }

// An unreadable file and one over the limit look the same to callers; the part already read of a
// too long file is dropped, never parsed.
std::optional<std::string> ReadText(const stdfs::path& file) {
  Result<fs::CappedRead> read = fs::ReadCapped(file, kMaxManifestFile);
  if (!read || read->too_large) return std::nullopt;
  return std::move(read->data);
}

std::vector<stdfs::path> BuildManifestCandidates(const VersionResolver::Sources& s) {
  std::vector<stdfs::path> out;
  if (s.programFolder) {
    out.push_back(*s.programFolder / "build-manifest.json");
    stdfs::path up = *s.programFolder;
    // Level 0 is the program folder itself, followed by three ancestors. For `x/install/bin` this
    // tries `artifacts` in `x/install/bin`, `x/install`, `x` and the parent of `x`. At a root
    // `parent_path` returns the root again, which merely repeats a candidate.
    for (int level = 0; level < 4; ++level) {
      out.push_back(up / "artifacts" / "build-manifest.json");
      up = up.parent_path();
    }
  }
  for (const char* relative : {"build-manifest.json", "artifacts/build-manifest.json",
                               "../artifacts/build-manifest.json",
                               "../../artifacts/build-manifest.json"}) {
    out.push_back(s.workingFolder / relative);
  }
  return out;
}

std::vector<stdfs::path> ProjectManifestCandidates(const VersionResolver::Sources& s) {
  const std::string name(kProjectManifestName);
  std::vector<stdfs::path> out;
  if (s.programFolder) {
    out.push_back(*s.programFolder / name);
    out.push_back(s.programFolder->parent_path() / name);
  }
  for (const std::string& relative : {name, "app/" + name, "../" + name, "../app/" + name}) {
    out.push_back(s.workingFolder / relative);
  }
  return out;
}

// The value of each `version:` line in order, trimmed.
std::vector<std::string> VersionLines(const stdfs::path& file) {
  std::vector<std::string> values;
  std::optional<std::string> text = ReadText(file);
  if (!text) return values;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    // Without a newline `end` is npos and `substr` takes the rest, so an unterminated last line
    // counts too. Trimming also removes a carriage return and any indentation, so an indented
    // `version:` matches like a top-level one.
    const std::string line = Trim(rest.substr(0, end));
    // 8 is the length of `version:`. A line with nothing after it adds an empty string, which the
    // parsers below skip.
    if (line.starts_with("version:")) values.push_back(Trim(std::string_view(line).substr(8)));
    if (end == std::string_view::npos) break;
    // Steps past the newline as well; otherwise the next search would find the same one at
    // position 0 and the loop would not end.
    rest.remove_prefix(end + 1);
  }
  return values;
}

}  // namespace

VersionResolver::Sources VersionResolver::Running() {
  // The missing program folder and "." stay in place when the lookups below fail, so a search is
  // still possible.
  Sources s{VANTORA_APP_VERSION, VANTORA_APP_BUILD_NUMBER, std::nullopt, stdfs::path(".")};
  if (Result<stdfs::path> exe = platform::SelfExecutablePath()) s.programFolder = exe->parent_path();
  std::error_code ec;
  stdfs::path cwd = stdfs::current_path(ec);
  if (!ec) s.workingFolder = cwd;
  return s;
}

std::string VersionResolver::resolve(std::string_view defaultVersion, const Sources& sources) {
  if (std::string fixed = Trim(sources.buildVersion); !fixed.empty()) return fixed;
  for (const stdfs::path& file : BuildManifestCandidates(sources)) {
    if (std::optional<std::string> v = parseManifestFile(file)) return *v;
  }
  for (const stdfs::path& file : ProjectManifestCandidates(sources)) {
    if (std::optional<std::string> v = parseProjectManifestFile(file)) return *v;
  }
  return std::string(defaultVersion);
}

std::optional<std::string> VersionResolver::resolveBuildNumber(const Sources& sources) {
  if (std::string fixed = Trim(sources.buildNumber); !fixed.empty()) return fixed;
  for (const stdfs::path& file : ProjectManifestCandidates(sources)) {
    // The first file with a number wins, even if a nearer one gave the version: with `1.5.0`
    // nearer and `1.4.0+27` after it, the build number is 27.
    if (std::optional<std::string> n = parseProjectManifestBuildNumber(file)) return n;
  }
  return std::nullopt;
}

std::optional<std::string> VersionResolver::parseManifestFile(const stdfs::path& file) {
  std::optional<std::string> text = ReadText(file);
  if (!text) return std::nullopt;
  Result<nlohmann::json> doc = json::Read(*text, json::kAllowDuplicateKeys | json::kSkipByteOrderMark,
                                          json::kLenientMaxDepth);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("version");
  // Null counts as absent; `dump` would otherwise turn it into the text "null".
  if (it == doc->end() || it->is_null()) return std::nullopt;
  // A value that is not a string is used as its JSON text, so the number 3 becomes "3".
  const std::string value = Trim(it->is_string() ? it->get<std::string>() : it->dump());
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> VersionResolver::parseProjectManifestFile(const stdfs::path& file) {
  for (const std::string& value : VersionLines(file)) {
    // Without a "+" `find` gives npos and the whole value is kept; `1.4.0+27` gives `1.4.0`, while
    // `+27` gives nothing and the next line is tried.
    const std::string version = Trim(std::string_view(value).substr(0, value.find('+')));
    if (!version.empty()) return version;
  }
  return std::nullopt;
}

std::optional<std::string> VersionResolver::parseProjectManifestBuildNumber(
    const stdfs::path& file) {
  for (const std::string& value : VersionLines(file)) {
    const size_t plus = value.find('+');
    // Needed because npos + 1 wraps to 0, which would return the whole version as the build
    // number.
    if (plus == std::string::npos) continue;
    const std::string number = Trim(std::string_view(value).substr(plus + 1));
    if (!number.empty()) return number;
  }
  return std::nullopt;
}

std::string resolveAppVersion(std::string_view defaultVersion) {
  return VersionResolver::resolve(defaultVersion);
}

}  // namespace vantora::ui::version
