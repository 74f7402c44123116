// The client version the gateway is told: the build setting, else the environment, a build
// manifest or the UI package description found near the program or the working folder, else
// the default. Never fails, caches nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::profile::subscription {

// Fixed at build time from the project version.
extern const std::string_view ClientVersion;
inline constexpr std::string_view kDefaultClientVersion = "0.11.2";

// The environment variable through which the UI's build passes its build name, and the UI
// package description (a YAML text with a top-level "version:" line).
inline constexpr std::string_view kUIBuildNameVariable = "VANTORA_UI_BUILD_NAME";
inline constexpr std::string_view kUIPackageDescription = "ui-package.yaml";

// Where the sources are looked for; the defaults are the process's own.
struct VersionSources {
  std::string_view build_value = ClientVersion;
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> working_dir;
};

std::string ResolveClientVersion();
std::string ResolveClientVersion(const VersionSources& sources);

// For each name: under the executable's folder and up to three levels above it, then under the
// working folder and up to three levels above it; normalised, without repeats.
std::vector<std::filesystem::path> buildCandidatePaths(
    const std::vector<std::string>& names, const std::optional<std::filesystem::path>& executable,
    const std::optional<std::filesystem::path>& working_dir);

// The trimmed "version" of the first candidate manifest that reads as a JSON object with one.
std::optional<std::string> tryReadManifestVersion(
    const std::vector<std::filesystem::path>& candidates);

}  // namespace vantora::profile::subscription
