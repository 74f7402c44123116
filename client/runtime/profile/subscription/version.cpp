/*
 * Tries a series of sources for a version string and returns the first that is not blank after
 * trimming. ResolveClientVersion() fills a VersionSources from the running process and passes it
 * to the overload that does the search. That overload has buildCandidatePaths turn the two base
 * folders into candidate files, which are read first as JSON manifests and then as package
 * descriptions. A source that is absent, unreadable or malformed only moves the search on, so it
 * can fall through to the constant default.
 */
#include "client/runtime/profile/subscription/version.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/platform/folders/known_folders.h"

#ifndef VANTORA_CLIENT_VERSION
#define VANTORA_CLIENT_VERSION "0.11.2"
#endif

namespace vantora::profile::subscription {

const std::string_view ClientVersion = VANTORA_CLIENT_VERSION;

namespace {

namespace stdfs = std::filesystem;

// 4 << 20 is 4194304 bytes (4 MiB). A larger manifest is skipped and the next candidate is tried.
constexpr size_t kMaxManifestBytes = 4 << 20;
constexpr size_t kMaxDescriptionLine = 64 << 10;

// Reads the first usable "version:" line; a line longer than 64 KiB ends the file's reading.
std::optional<std::string> DescriptionVersion(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (true) {
    line.clear();
    char c;
    bool got_any = false;
    while (in.get(c)) {
      got_any = true;
      if (c == '\n') break;
      line.push_back(c);
      if (line.size() > kMaxDescriptionLine) return std::nullopt;
    }
    // Nothing was read, so the file has ended. A last line without a newline sets got_any and is
    // still examined.
    if (!got_any) return std::nullopt;
    if (line.ends_with('\r')) line.pop_back();
    std::string_view trimmed = strings::TrimUnicodeSpace(line);
    if (!trimmed.starts_with("version:")) continue;
    std::string_view version = strings::TrimUnicodeSpace(trimmed.substr(8));
    // Without a "+", find returns npos and substr keeps the whole value. "1.2.3+45" becomes
    // "1.2.3", while "+7" becomes empty and the loop goes on to the next line.
    version = strings::TrimUnicodeSpace(version.substr(0, version.find('+')));
    if (!version.empty()) return std::string(version);
  }
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  // The copy supplies the terminating null that getenv needs and a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::vector<stdfs::path> buildCandidatePaths(const std::vector<std::string>& names,
                                             const std::optional<stdfs::path>& executable,
                                             const std::optional<stdfs::path>& working_dir) {
  std::vector<stdfs::path> out;
  auto add_all = [&](const stdfs::path& base) {
    for (const std::string& name : names) {
      std::string relative = name;
      std::replace(relative.begin(), relative.end(), '\\', '/');
      stdfs::path dir = base;
      for (int up = 0; up < 4; ++up) {
        // Normalising before the comparison exposes repeats near the root: from /opt, both
        // /opt/../m.json and /opt/../../m.json become /m.json, which is listed once.
        stdfs::path candidate = (dir / relative).lexically_normal();
        if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
        dir = dir / "..";
      }
    }
  };
  if (executable && !executable->empty()) add_all(executable->parent_path());
  if (working_dir && !working_dir->empty()) add_all(*working_dir);
  return out;
}

std::optional<std::string> tryReadManifestVersion(const std::vector<stdfs::path>& candidates) {
  for (const stdfs::path& path : candidates) {
    Result<fs::CappedRead> content = fs::ReadCapped(path, kMaxManifestBytes);
    if (!content || content->too_large) continue;
    // The last argument turns parse exceptions off, so malformed text yields a discarded value
    // that the next line skips.
    nlohmann::json doc = nlohmann::json::parse(content->data, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) continue;
    auto it = doc.find("version");
    if (it == doc.end() || !it->is_string()) continue;
    // The view points into doc, which ends with this pass, so a copy is returned. A "+45" suffix
    // is kept here, unlike in DescriptionVersion.
    std::string_view version = strings::TrimUnicodeSpace(it->get_ref<const std::string&>());
    if (!version.empty()) return std::string(version);
  }
  return std::nullopt;
}

std::string ResolveClientVersion(const VersionSources& sources) {
  // A build value that is not blank ends the search here; the sources below count only when it is
  // blank.
  if (std::string_view v = strings::TrimUnicodeSpace(sources.build_value); !v.empty())
    return std::string(v);
  for (std::string_view name : {std::string_view("VANTORA_VERSION"),
                                std::string_view("APP_VERSION"), kUIBuildNameVariable}) {
    std::optional<std::string> value = sources.getenv ? sources.getenv(name) : ProcessEnv(name);
    if (value && !strings::TrimUnicodeSpace(*value).empty())
      return std::string(strings::TrimUnicodeSpace(*value));
  }
  if (auto v = tryReadManifestVersion(
          buildCandidatePaths({"build-manifest.json", "artifacts\\build-manifest.json"},
                              sources.executable, sources.working_dir))) {
    return *v;
  }
  for (const stdfs::path& path : buildCandidatePaths(
           {std::string(kUIPackageDescription), "app/" + std::string(kUIPackageDescription)},
           sources.executable, sources.working_dir)) {
    if (auto v = DescriptionVersion(path)) return *v;
  }
  return std::string(kDefaultClientVersion);
}

std::string ResolveClientVersion() {
  VersionSources sources;
  // A failed lookup leaves the field unset, and buildCandidatePaths then leaves out that base
  // folder.
  if (Result<stdfs::path> exe = platform::SelfExecutablePath()) sources.executable = *exe;
  std::error_code ec;
  if (stdfs::path cwd = stdfs::current_path(ec); !ec) sources.working_dir = cwd;
  return ResolveClientVersion(sources);
}

}  // namespace vantora::profile::subscription
