/*
 * Tests which paths, folders and accounts the deployment believes, first on bare descriptors and
 * then on real files. The descriptor test parses SDDL text and asks both parent predicates about
 * the same descriptor, so a row can show where they differ. The install folder tests build a
 * complete trusted tree, then change one mode, name or link and expect a refusal. The token tests
 * go through prepare, publish, verify and revoke on a private data folder, showing that preparing
 * looks at the folder's name and the account while publishing and verifying look at its trust.
 */
#include "client/runtime/protected/path_trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/protected/deployment.h"
#include "client/runtime/protected/token_publication.h"
#include "testing/identity/identity_test_support.h"
#include "testing/protected/private_program_data.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

namespace vantora::protecteddeploy {
namespace {

namespace stdfs = std::filesystem;
// Used below both as an owner and as the account of an allow entry, the two places where the
// predicates for the install folder's parent and the data folder's parent give different answers.
constexpr std::string_view kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

TEST(ProtectedParentDescriptors, AnswerPerEntry) {
  struct Case {
    std::string sddl;
    bool deployment;
    bool data;
  };
  // The rights that matter are those in 0x500d0040. Delete (0x00010000) and delete child
  // (0x00000040) each share a bit with it, and so does GW, the generic write bit 0x40000000, so a
  // grant of one to ordinary users is refused. 0x00000006 shares none, since 0x6 & 0x500d0040 is
  // 0, and passes. The last two rows have a trusted owner but a null access list and no access
  // list at all, and both are refused.
  const Case cases[] = {
      {"O:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", true, true},
      {"O:BAD:(A;;FA;;;BA)(D;;FA;;;WD)", true, true},
      // The installer account may own and change the install folder's parent only.
      {"O:" + std::string(kTrustedInstaller) + "D:(A;;FA;;;BA)", true, false},
      {"O:SYD:(A;;FA;;;" + std::string(kTrustedInstaller) + ")", true, false},
      // Inherit-only entries reach children, not the folder itself.
      {"O:SYD:(A;OICIIO;GA;;;CO)(A;;FA;;;SY)", true, true},
      {"O:SYD:(A;;0x00010000;;;BU)", false, false},  // delete
      {"O:SYD:(A;;0x00000040;;;BU)", false, false},  // delete child
      {"O:SYD:(A;;GW;;;WD)", false, false},
      // Adding files is no change of existing names.
      {"O:SYD:(A;;0x00000006;;;BU)", true, true},
      {"O:BUD:(A;;FA;;;SY)", false, false},
      {"O:SYD:NO_ACCESS_CONTROL", false, false},
      {"O:SY", false, false},
  };
  for (const Case& c : cases) {
    Result<platform::SecurityDescriptor> sd = platform::ParseSddl(c.sddl);
    // Stops at a row that does not parse, because the checks after it dereference the result. The
    // rows expected to answer false must therefore still be readable SDDL.
    ASSERT_TRUE(sd) << c.sddl;
    EXPECT_EQ(TrustedDeploymentParentDescriptor(*sd), c.deployment) << c.sddl;
    EXPECT_EQ(TrustedDataParentDescriptor(*sd), c.data) << c.sddl;
  }
}

// An install folder "Vantora" in a private folder standing in for Program Files.
class DeploymentPathTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    // The folder above the install folder is part of the answer, so it must start closed to
    // writing by others; otherwise the cases that expect trust would fail before any change is
    // made.
    stdfs::permissions(dir_.path(), stdfs::perms(0755));
    stdfs::create_directories(Root() / "engines");
    // Names are joined to the install folder itself, so an engine's name has to carry its
    // "engines" part for the engine paths tested below to exist.
    for (std::string_view name : kWindowsV1EngineAssets) fs::TestTempDir::Write(Root() / name, "e");
    fs::TestTempDir::Write(Root() / "vantora-core.exe", "core");
    fs::TestTempDir::Write(Root() / "vantora-guard.exe", "guard");
    fs::TestTempDir::Write(Root() / "service-deployment.json", "{}");
    // Made just like the core beside it, so its refusal comes from its name and not from its mode,
    // its folder or its absence.
    fs::TestTempDir::Write(Root() / "other.exe", "other");
  }
  stdfs::path Root() const { return dir_.path() / "Vantora"; }
  bool Trusted(const stdfs::path& p) const { return TrustedWindowsV1DeploymentPath(Root(), p); }
  platform::testing::ScopedTempDir dir_;
};

TEST_F(DeploymentPathTrustTest, OnlyTheDeploymentsOwnNames) {
  // Covers both folders, the manifest, the two programs and two of the engine files, one a program
  // and one a JSON file.
  for (const stdfs::path& p :
       {Root(), Root() / "engines", Root() / "service-deployment.json", Root() / "vantora-core.exe",
        Root() / "vantora-guard.exe", Root() / "engines" / "xray.exe",
        Root() / "engines" / "mihomo.build.json"}) {
    EXPECT_TRUE(Trusted(p)) << p;
  }
  // The path through ".." reaches the real core and is still refused, so a path must be written in
  // its plain form. The folder above is refused as an answer of its own, although its trust is
  // needed for the others. "missing.exe" is neither a known name nor an existing file.
  for (const stdfs::path& p :
       {Root() / "other.exe", Root() / "engines" / ".." / "vantora-core.exe",
        Root() / "VANTORA-CORE.EXE", Root() / "engines" / "xray", dir_.path(),
        Root() / "engines" / "missing.exe"}) {
    EXPECT_FALSE(Trusted(p)) << p;
  }
  // Root and path agree with each other here, but a relative root is refused.
  EXPECT_FALSE(TrustedWindowsV1DeploymentPath("relative", "relative/vantora-core.exe"));
}

TEST_F(DeploymentPathTrustTest, WritableOrLinkedPlacesAreRefused) {
  const stdfs::path core = Root() / "vantora-core.exe";
  const stdfs::path xray = Root() / "engines" / "xray.exe";
  ASSERT_TRUE(Trusted(core));
  struct Case {
    const char* what;
    stdfs::path changed;
    stdfs::perms mode;
    stdfs::path refused;
  };
  // Each row opens one level and asks about a path at or below it: the file itself, the engines
  // folder for an engine, then the install folder and its parent for the core. One writable level
  // anywhere on that way is enough to refuse an otherwise sound file.
  for (const Case& c : {Case{"core open to all", core, stdfs::perms(0666), core},
                        Case{"engines folder open to all", Root() / "engines",
                             stdfs::perms(0777), xray},
                        Case{"install folder open to all", Root(), stdfs::perms(0777), core},
                        Case{"Program Files open to all", dir_.path(), stdfs::perms(0777), core}}) {
    // The old mode is put back after each row, so the next starts from a trusted tree. The second
    // expectation also shows that the mode alone caused the refusal and that the answer follows
    // the file system's present state.
    const stdfs::perms before = stdfs::status(c.changed).permissions();
    stdfs::permissions(c.changed, c.mode);
    EXPECT_FALSE(Trusted(c.refused)) << c.what;
    stdfs::permissions(c.changed, before);
    EXPECT_TRUE(Trusted(c.refused)) << c.what;
  }
  // A missing file and a linked one are refused too.
  stdfs::rename(core, Root() / "real-core");
  EXPECT_FALSE(Trusted(core));
  // The link leads to the same bytes in the same folder under the old name, so only the link can
  // explain this refusal.
  stdfs::create_symlink(Root() / "real-core", core);
  EXPECT_FALSE(Trusted(core));
}

TEST_F(DeploymentPathTrustTest, AnInstallFolderReachedThroughALinkIsRefused) {
  // The link's target is the genuine install folder, so everything behind it would pass. It is
  // asked about once as a folder on the way to the core and once as the path itself.
  stdfs::create_directory_symlink(Root(), dir_.path() / "Linked");
  const stdfs::path linked = dir_.path() / "Linked";
  EXPECT_FALSE(TrustedWindowsV1DeploymentPath(linked, linked / "vantora-core.exe"));
  EXPECT_FALSE(TrustedWindowsV1DeploymentPath(linked, linked));
}

// ProgramData in a private folder, with the data folder "Vantora" in it.
class PreparedTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { VANTORA_REQUIRE_ROOT(); }
  stdfs::path Data() const { return program_data_.data(); }
  // Members are built in the order they are declared and destroyed in reverse, so this one exists
  // before the private program data is made and outlives it.
  platform::testing::ScopedMachineRoot machine_;
  testing::PrivateProgramData program_data_;
  const stdfs::path& dir_path() const { return program_data_.program_data(); }
  const std::string caller_ = platform::SidForUid(4242).ToString();
  // 64 characters, 63 times "a" and a final "7", in lower case; the test below shows that 64
  // upper-case letters are refused.
  const std::string token_ = std::string(63, 'a') + "7";
  Context ctx_ = Context::Background();
};

TEST_F(PreparedTokenTest, OnlyTheDataFolderUnderProgramDataAndOneAccount) {
  struct Case {
    stdfs::path folder;
    std::string caller;
    bool ok;
  };
  // Letter case and a trailing separator do not matter, but a sibling folder, a folder one level
  // deeper and a relative name are refused. S-1-5-18 is Local System and S-1-5-32-545 the built-in
  // Users group, so neither stands for one ordinary user account.
  for (const Case& c : {Case{Data(), caller_, true}, Case{dir_path() / "VANTORA", caller_, true},
                        Case{Data() / "", caller_, true},
                        Case{dir_path() / "Other", caller_, false},
                        Case{Data() / "sub", caller_, false},
                        Case{"Vantora", caller_, false}, Case{Data(), "S-1-5-18", false},
                        Case{Data(), "S-1-5-32-545", false}}) {
    EXPECT_EQ(bool(PrepareServiceProtectedToken(c.folder, token_, c.caller)), c.ok)
        << c.folder << " " << c.caller;
  }
  EXPECT_FALSE(PrepareServiceProtectedToken(Data(), std::string(64, 'A'), caller_));
  // Without the variable that names the parent folder, an absolute path with the wrong last name
  // must still be refused.
  vantora::testing::ScopedEnv unset("ProgramData", nullptr);
  EXPECT_FALSE(PrepareServiceProtectedToken(stdfs::path("/var/lib") / "Other", token_, caller_));
}

TEST_F(PreparedTokenTest, PublishesIntoTheTrustedDataFolder) {
  auto p = PrepareServiceProtectedToken(Data(), token_, caller_);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Publish(ctx_));
  // The file holds the token and one newline, 65 bytes for this token.
  EXPECT_EQ(fs::TestTempDir::Read(Data() / "host.token"), token_ + "\n");
  EXPECT_TRUE((*p)->VerifyPublication(ctx_, token_));
  // Once the folder above the data folder lets others rename in it, nothing is believed.
  stdfs::permissions(dir_path(), stdfs::perms(0777));
  EXPECT_FALSE((*p)->VerifyPublication(ctx_, token_));
  // The mode goes back before the revocation, so that Revoke runs on a trusted folder and its
  // success and the missing file can both be checked.
  stdfs::permissions(dir_path(), stdfs::perms(0755));
  ASSERT_TRUE((*p)->Revoke(ctx_));
  EXPECT_FALSE(stdfs::exists(Data() / "host.token"));
}

TEST_F(PreparedTokenTest, AnUntrustedDataFolderRefusesPublication) {
  stdfs::permissions(Data(), stdfs::perms(0777));
  auto p = PrepareServiceProtectedToken(Data(), token_, caller_);
  // Preparing succeeds although the folder is writable by everyone. The refusal comes only from
  // Publish, and Revoke must then succeed and leave no file behind.
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Publish(ctx_).error().Text(), "protected_tun_token_unconfirmed");
  EXPECT_TRUE((*p)->Revoke(ctx_));
  EXPECT_TRUE(stdfs::is_empty(Data()));
}

}  // namespace
}  // namespace vantora::protecteddeploy
