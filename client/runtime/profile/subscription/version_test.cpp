/*
 * Checks the order in which version sources win and how unusable ones are passed over. The fixture
 * builds a folder tree in a temporary directory and replaces the process environment with the env_
 * map, so each test sets up just the sources it needs. Sources() passes a blank build value by
 * default, which lets the search get past the build setting.
 */
#include "client/runtime/profile/subscription/version.h"

#include <gtest/gtest.h>

#include <map>

#include "client/runtime/internal/fs/test_temp_dir.h"

namespace vantora::profile::subscription {
namespace {

namespace stdfs = std::filesystem;

// A developer's tree: the program in <root>/a/b/c/bin, the working folder <root>/w/x/y.
class VersionTest : public ::testing::Test {
 protected:
  VersionSources Sources(std::string_view build_value = "") {
    VersionSources s;
    s.build_value = build_value;
    // The lambda reads env_ at each call, so entries changed after Sources() returns still count.
    // It holds this, so the result must not outlive the fixture.
    s.getenv = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    s.executable = bin_ / "vantora-core";
    s.working_dir = cwd_;
    return s;
  }
  void Write(const stdfs::path& path, std::string_view content) {
    stdfs::create_directories(path.parent_path());
    fs::TestTempDir::Write(path, content);
  }

  // tmp_ must stay declared before bin_ and cwd_, whose initialisers use it. Three levels above
  // bin_ is tmp_/a and three above cwd_ is tmp_ itself, so the search stays inside the temporary
  // tree.
  fs::TestTempDir tmp_;
  stdfs::path bin_ = tmp_ / "a/b/c/bin";
  stdfs::path cwd_ = tmp_ / "w/x/y";
  std::map<std::string, std::string> env_;
};

TEST_F(VersionTest, BuildSettingWinsOverEverything) {
  env_["VANTORA_VERSION"] = "9.9.9";
  Write(bin_ / "build-manifest.json", R"({"version":"8.8.8"})");
  EXPECT_EQ(ResolveClientVersion(Sources("0.11.2")), "0.11.2");
  // Holds only while VANTORA_CLIENT_VERSION has this value; a change of version must be made here
  // too.
  EXPECT_EQ(ClientVersion, "0.11.2");
}

TEST_F(VersionTest, EnvironmentInOrderSkippingBlanks) {
  env_["APP_VERSION"] = "   ";
  env_[std::string(kUIBuildNameVariable)] = " 3.1.4 ";
  EXPECT_EQ(ResolveClientVersion(Sources()), "3.1.4");
  env_["VANTORA_VERSION"] = "2.0.0";
  EXPECT_EQ(ResolveClientVersion(Sources()), "2.0.0");
}

TEST_F(VersionTest, ManifestsNearTheProgramComeFirst) {
  Write(cwd_ / "build-manifest.json", R"({"version":"cwd"})");
  Write(bin_ / "artifacts/build-manifest.json", R"({"version":"artifacts"})");
  EXPECT_EQ(ResolveClientVersion(Sources()), "artifacts");
  // The plain name three levels up is tried before "artifacts\build-manifest.json".
  Write(tmp_ / "a/build-manifest.json", R"({"other":1,"version":" 1.2.3+45 "})");
  EXPECT_EQ(ResolveClientVersion(Sources()), "1.2.3+45");
  // Unreadable or unusable manifests are skipped.
  Write(bin_ / "build-manifest.json", "{not json");
  // A number is not accepted as a version, and the array in the next file is not an object, so
  // both are passed over on the way up to a/build-manifest.json.
  Write(tmp_ / "a/b/c/build-manifest.json", R"({"version":5})");
  Write(tmp_ / "a/b/build-manifest.json", R"(["version"])");
  EXPECT_EQ(ResolveClientVersion(Sources()), "1.2.3+45");
}

TEST_F(VersionTest, PackageDescriptionCutsTheBuildNumber) {
  const std::string name(kUIPackageDescription);
  // The comment line does not start with "version:" once trimmed, "+7" is empty after the cut, and
  // the fourth line gives 1.2.3 before "version: 4" is reached.
  Write(cwd_ / "app" / name,
        "name: vantora\n  # version: comment\nversion:   +7\n  version: 1.2.3+45  \nversion: 4\n");
  EXPECT_EQ(ResolveClientVersion(Sources()), "1.2.3");
  // A line over 64 KiB ends the reading of that file; the next candidate is tried.
  Write(bin_ / name, std::string(70 << 10, 'x') + "\nversion: 5.0.0\n");
  EXPECT_EQ(ResolveClientVersion(Sources()), "1.2.3");
}

TEST_F(VersionTest, DefaultWhenNothingIsFound) {
  EXPECT_EQ(ResolveClientVersion(Sources()), "0.11.2");
  VersionSources bare = Sources();
  bare.executable.reset();
  bare.working_dir.reset();
  EXPECT_EQ(ResolveClientVersion(bare), "0.11.2");
}

TEST_F(VersionTest, CandidatePaths) {
  std::vector<stdfs::path> paths =
      buildCandidatePaths({"m.json", "artifacts\\m.json"}, bin_ / "prog", cwd_);
  // Two base folders times two names times four levels makes 16; the working folder's half starts
  // at index 8.
  ASSERT_EQ(paths.size(), 16u);
  EXPECT_EQ(paths[0], bin_ / "m.json");
  EXPECT_EQ(paths[3], tmp_ / "a/m.json");
  EXPECT_EQ(paths[4], bin_ / "artifacts/m.json");
  EXPECT_EQ(paths[8], cwd_ / "m.json");
  EXPECT_EQ(paths[9], tmp_ / "w/x/m.json");
  // The same folder reached twice is listed once.
  EXPECT_EQ(buildCandidatePaths({"m.json"}, bin_ / "prog", bin_).size(), 4u);
}

}  // namespace
}  // namespace vantora::profile::subscription
