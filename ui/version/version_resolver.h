// Which version of the application is running, and which build number it carries. Both come
// first from values fixed when the application is built (VANTORA_APP_VERSION,
// VANTORA_APP_BUILD_NUMBER); only when such a value is empty are the installer's
// `build-manifest.json` and the UI's project manifest (`vantora-app.yaml`, whose `version:` line
// reads "<version>+<build number>") looked for next to the program and in the working folder,
// for development and unpackaged runs. Files are only read; nothing is cached; nothing fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantora::ui::version {

inline constexpr std::string_view kProjectManifestName = "vantora-app.yaml";

class VersionResolver {
 public:
  // Where the search looks and what the build fixed; the defaults are the running program's.
  struct Sources {
    std::string buildVersion;
    std::string buildNumber;
    // The running executable's folder; nothing leaves its candidates out.
    std::optional<std::filesystem::path> programFolder;
    std::filesystem::path workingFolder;
  };
  static Sources Running();

  static std::string resolve(std::string_view defaultVersion, const Sources& sources = Running());
  static std::optional<std::string> resolveBuildNumber(const Sources& sources = Running());

  static std::optional<std::string> parseManifestFile(const std::filesystem::path& file);
  static std::optional<std::string> parseProjectManifestFile(const std::filesystem::path& file);
  static std::optional<std::string> parseProjectManifestBuildNumber(
      const std::filesystem::path& file);
};

// The running version, "0.1.0" when nothing says otherwise.
std::string resolveAppVersion(std::string_view defaultVersion = "0.1.0");

}  // namespace vantora::ui::version
