/*
 * Runs the resolver over small files written into a temporary folder. Most calls get hand-filled
 * `Sources`, so neither the real program folder nor the real working folder affects them. The
 * tests follow the order of the search: build values, then build manifests, then project
 * manifests, with the default when none answers.
 */
#include "ui/version/version_resolver.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/fs/test_temp_dir.h"

namespace vantora::ui::version {
namespace {

namespace stdfs = std::filesystem;

class VersionResolverTest : public ::testing::Test {
 protected:
  // Every candidate, up to the great-grandparent of the program folder, lies inside the test's
  // own folder.
  VersionResolverTest() : root_(dir_.path() / "x") {
    stdfs::create_directories(root_ / "install" / "bin");
    stdfs::create_directories(root_ / "work" / "app");
    // Both build values start empty, which is what makes the resolver go on to the files.
    sources_ = {"", "", root_ / "install" / "bin", root_ / "work" / "app"};
  }
  void Put(const stdfs::path& relative, std::string_view text) {
    stdfs::create_directories((root_ / relative).parent_path());
    fs::TestTempDir::Write(root_ / relative, text);
  }
  // Must stay declared before `root_`, which is initialised from its path.
  fs::TestTempDir dir_;
  stdfs::path root_;
  VersionResolver::Sources sources_;
};

TEST_F(VersionResolverTest, TheBuildValueWinsAndReadsNoFile) {
  // This is the first candidate of all, so 9.9.9 would come back if files were consulted before
  // the build value.
  Put("install/bin/build-manifest.json", R"({"version":"9.9.9"})");
  sources_.buildVersion = " 0.11.2 ";
  sources_.buildNumber = "41";
  EXPECT_EQ(VersionResolver::resolve("0.1.0", sources_), "0.11.2");
  EXPECT_EQ(VersionResolver::resolveBuildNumber(sources_), "41");
  EXPECT_EQ(resolveAppVersion(), VANTORA_APP_VERSION);  // this build's own value
}

TEST_F(VersionResolverTest, BuildManifestsInOrderSkippingUnusableOnes) {
  EXPECT_EQ(VersionResolver::resolve("0.1.0", sources_), "0.1.0");
  // The nearer manifest has an empty version and must not end the search; the one a level further
  // up answers with a number, read as "3".
  Put("install/artifacts/build-manifest.json", R"({"version":""})");
  Put("artifacts/build-manifest.json", R"({"version":3})");
  EXPECT_EQ(VersionResolver::resolve("0.1.0", sources_), "3");
  Put("install/bin/build-manifest.json", "not json");
  EXPECT_EQ(VersionResolver::resolve("0.1.0", sources_), "3");
  Put("install/bin/build-manifest.json", R"({"version":" 1.4.1 "})");
  EXPECT_EQ(VersionResolver::resolve("0.1.0", sources_), "1.4.1");
}

TEST_F(VersionResolverTest, ProjectManifestGivesVersionAndBuildNumber) {
  // The indented line comes first and wins, so 2.0.0 and 30 are never reached.
  Put("install/vantora-app.yaml", "name: app\n  version: 1.4.0+27\nversion: 2.0.0+30\n");
  EXPECT_EQ(VersionResolver::resolve("0.1.0", sources_), "1.4.0");
  EXPECT_EQ(VersionResolver::resolveBuildNumber(sources_), "27");
  // A line without "+" gives the version; the build number comes from a later line.
  Put("install/vantora-app.yaml", "version: 1.5.0\nversion: 1.6.0+\nversion: 1.7.0+31\n");
  EXPECT_EQ(VersionResolver::resolve("0.1.0", sources_), "1.5.0");
  // The first line has no "+" and the second has nothing after it, so the number comes from the
  // third.
  EXPECT_EQ(VersionResolver::resolveBuildNumber(sources_), "31");
  // Relative candidates: "../vantora-app.yaml" from the working folder.
  stdfs::remove(root_ / "install" / "vantora-app.yaml");
  Put("work/vantora-app.yaml", "version: 0.9.0+2\n");
  EXPECT_EQ(VersionResolver::resolve("0.1.0", sources_), "0.9.0");
}

}  // namespace
}  // namespace vantora::ui::version
