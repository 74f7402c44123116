/*
 * Tests the manifest parser, the engine set digest and the seal, the last against real files in a
 * temporary folder. The parser tests start from one valid member list and change a single thing
 * per row, so that a refusal points at one rule. The seal fixture writes ten small files and a
 * manifest with their true digests, and its tests then disturb the folder before or after sealing.
 * Refusals are mostly compared by the error text, which is the same for the different causes.
 */
#include "client/runtime/protected/deployment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/protected/errors.h"
#include "testing/protectedtun/members_test_support.h"

namespace vantora::protecteddeploy {
namespace {

// A well-formed digest text that is not all zero, for places where only the form matters.
const std::string kA(64, 'a');

using ::vantora::testing::Members;
using ::vantora::testing::Render;

Members ValidMembers() {
  // The values are raw JSON, so texts carry their own quotes. That lets a row put in null, 1.0 or
  // a quoted number without another helper.
  return {{"schema", "1"},
          {"scope", R"("protected_service_deployment")"},
          {"mode", R"("windows_v1_prepared")"},
          {"sourceSha256", "\"" + kA + "\""},
          {"coreSha256", "\"" + kA + "\""},
          {"guardSha256", "\"" + kA + "\""},
          {"enginesSha256", "\"" + kA + "\""}};
}

Members With(Members m, const std::string& key, const std::string& value) {
  // Works on its own copy and keeps the member order. A key that is not in the list changes
  // nothing, so a misspelt key would leave the document valid.
  for (auto& member : m) {
    if (member.first == key) member.second = value;
  }
  return m;
}

TEST(DeploymentManifest, EachRuleRefusesWithTheDeploymentCode) {
  Members eighth = ValidMembers();
  eighth.push_back({"extra", "1"});
  Members duplicate = ValidMembers();
  // The repeated member has the same value as the first, so the refusal must come from the
  // repetition and not from a conflict.
  duplicate.push_back({"mode", R"("windows_v1_prepared")"});
  Members cased = ValidMembers();
  // Index 0 is the schema member, which relies on the order in ValidMembers.
  cased[0].first = "Schema";
  Members missing = ValidMembers();
  missing.pop_back();
  const std::string valid = Render(ValidMembers());
  // Only white space is added, so the document stays valid JSON and its length alone breaks a
  // rule. The last check of this test pads to 8192 and expects success, which fixes the limit from
  // both sides.
  std::string padded = valid + std::string(8193 - valid.size(), ' ');
  struct Row {
    const char* name;
    std::string doc;
  };
  const std::vector<Row> rows = {
      {"an eighth key", Render(eighth)},
      {"a duplicate key", Render(duplicate)},
      {"a key in another case", Render(cased)},
      {"a missing key", Render(missing)},
      {"trailing text", valid + "x"},
      {"a second value", valid + "{}"},
      {"8193 bytes", padded},
      {"empty", ""},
      {"invalid UTF-8", Render(With(ValidMembers(), "scope", "\"\xff\""))},
      {"a top-level array", "[" + valid + "]"},
      {"schema 2", Render(With(ValidMembers(), "schema", "2"))},
      {"schema as text", Render(With(ValidMembers(), "schema", R"("1")"))},
      {"schema 1.0", Render(With(ValidMembers(), "schema", "1.0"))},
      {"another scope", Render(With(ValidMembers(), "scope", R"("protected_tun_configuration")"))},
      {"another mode", Render(With(ValidMembers(), "mode", R"("prepared_only")"))},
      {"upper-case digest",
       Render(With(ValidMembers(), "coreSha256", "\"" + std::string(64, 'A') + "\""))},
      {"all-zero digest",
       Render(With(ValidMembers(), "guardSha256", "\"" + std::string(64, '0') + "\""))},
      {"63 characters",
       Render(With(ValidMembers(), "enginesSha256", "\"" + std::string(63, 'a') + "\""))},
      {"65 characters",
       Render(With(ValidMembers(), "sourceSha256", "\"" + std::string(65, 'a') + "\""))},
      {"null digest", Render(With(ValidMembers(), "coreSha256", "null"))},
  };
  for (const Row& row : rows) {
    Result<WindowsV1DeploymentManifest> parsed = ParseWindowsV1Deployment(row.doc);
    // The assertion comes before error() is read, because a parsed manifest would have no error to
    // show.
    ASSERT_FALSE(parsed) << row.name;
    EXPECT_EQ(parsed.error().Text(), "protected_deployment_unconfirmed") << row.name;
  }
  // Any valid source digest, any member order and white space after the object are accepted.
  Members reordered = With(ValidMembers(), "sourceSha256", "\"" + std::string(63, '0') + "1\"");
  // Swaps schema with enginesSha256, the first and last members. The source digest used here, 63
  // zeros and a 1, shows that one digit other than zero is enough.
  std::swap(reordered[0], reordered[6]);
  Result<WindowsV1DeploymentManifest> parsed =
      ParseWindowsV1Deployment(Render(reordered) + " \r\n\t");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->source_sha256, std::string(63, '0') + "1");
  EXPECT_TRUE(ParseWindowsV1Deployment(valid + std::string(8192 - valid.size(), ' ')));
}

std::string Hex(std::string_view content) { return crypto::HexEncode(crypto::Sha256(content)); }

TEST(DeploymentManifest, EngineDigestNeedsExactlyTheEightFiles) {
  std::map<std::string, std::string> digests;
  // Collects the expected hash input by hand, in list order, so the result is compared with an
  // independent build of the format.
  std::string fed;
  for (std::string_view name : kWindowsV1EngineAssets) {
    digests[std::string(name)] = Hex(name);
    // The zero byte is built with a count, since appending a "\0" literal would add nothing.
    fed += std::string(name) + std::string(1, '\0') + Hex(name) + "\n";
  }
  Result<std::string> digest = WindowsV1EngineDigest(digests);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, Hex(fed));

  auto extra = digests;
  extra["engines/other.exe"] = kA;
  auto missing = digests;
  missing.erase("engines/xray.exe");
  // Starting from the seven remaining entries and adding one gives eight again, so the size check
  // passes and the lookup has to refuse the name.
  auto renamed = missing;
  renamed["engines/Xray.exe"] = kA;
  auto bad = digests;
  // Has the right length and is hexadecimal, but in upper case.
  bad["engines/nimbar.exe"] = std::string(64, 'F');
  for (const auto* m : {&extra, &missing, &renamed, &bad}) {
    EXPECT_EQ(WindowsV1EngineDigest(*m).error().Text(), "protected_deployment_unconfirmed");
  }
}

// An install folder with the ten files and a manifest naming their digests.
class DeploymentSealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engines folder must exist before the files are written into it. create_directory makes
    // one level, so the root must already be there, also when a test calls SetUp again.
    std::filesystem::create_directory(Root() / "engines");
    std::map<std::string, std::string> engines;
    for (std::string_view name : kWindowsV1EngineAssets) {
      // The content differs per name, so two swapped files would give different digests.
      fs::TestTempDir::Write(Root() / name, "content of " + std::string(name));
      engines[std::string(name)] = Hex("content of " + std::string(name));
    }
    fs::TestTempDir::Write(Root() / "vantora-core.exe", "core");
    fs::TestTempDir::Write(Root() / "vantora-guard.exe", "guard");
    WriteManifest(Hex("core"), Hex("guard"), *WindowsV1EngineDigest(engines));
  }
  void WriteManifest(const std::string& core, const std::string& guard,
                     const std::string& engines) {
    // The source digest keeps its value from ValidMembers, which is enough because Seal does not
    // compare it with a file.
    Members m = With(ValidMembers(), "coreSha256", "\"" + core + "\"");
    m = With(m, "guardSha256", "\"" + guard + "\"");
    m = With(m, "enginesSha256", "\"" + engines + "\"");
    fs::TestTempDir::Write(Manifest(), Render(m));
  }
  std::filesystem::path Root() const { return dir_.path(); }
  std::filesystem::path Manifest() const { return Root() / "service-deployment.json"; }
  std::filesystem::path Core() const { return Root() / "vantora-core.exe"; }
  DeploymentTrust InRoot() const {
    // The root is captured as a copy, because the seal keeps the predicate and calls it again at
    // later checks.
    return [root = Root()](const std::filesystem::path& p) {
      return p.lexically_normal().native().starts_with(root.native());
    };
  }
  Result<std::shared_ptr<SealedWindowsV1Deployment>> Seal() {
    return SealedWindowsV1Deployment::Seal(Root(), InRoot());
  }
  fs::TestTempDir dir_;
};

TEST_F(DeploymentSealTest, SealsVerifiesAndClosesOnce) {
  auto seal = Seal();
  ASSERT_TRUE(seal) << seal.error().Text();
  Context background = Context::Background();
  EXPECT_TRUE((*seal)->Verify(background, Core()));
  // Another spelling of the image is refused without spoiling the seal.
  EXPECT_FALSE((*seal)->Verify(background, Root() / "Vantora-Core.exe"));
  // Shows that the wrong image name before it did not set the final failure.
  EXPECT_TRUE((*seal)->Verify(background, Core()));
  // An extra file in the engines folder is not pinned and changes nothing.
  fs::TestTempDir::Write(Root() / "engines" / "extra.exe", "x");
  EXPECT_TRUE((*seal)->Verify(background, Core()));
  EXPECT_TRUE((*seal)->Close(background));
  EXPECT_TRUE((*seal)->Close(background));
  // A closed seal holds no pins to prove, so Verify refuses from here on.
  EXPECT_FALSE((*seal)->Verify(background, Core()));
}

TEST_F(DeploymentSealTest, AnIdenticalCopyOfTheManifestFailsEveryLaterVerify) {
  auto seal = Seal();
  ASSERT_TRUE(seal) << seal.error().Text();
  Context background = Context::Background();
  const std::string bytes = fs::TestTempDir::Read(Manifest());
  fs::TestTempDir::Write(Root() / "copy.json", bytes);
  // The rename puts a different file with the same bytes under the manifest's name, so only the
  // identity can give it away.
  std::filesystem::rename(Root() / "copy.json", Manifest());
  EXPECT_EQ((*seal)->Verify(background, Core()).error().Text(), "protected_deployment_unconfirmed");
  // Even with the original bytes in place the failure is final.
  EXPECT_FALSE((*seal)->Verify(background, Core()));
  EXPECT_FALSE((*seal)->Verify(background, Core()));
  // Closing does not depend on the failed state, so the pins can still be released after a failed
  // Verify.
  EXPECT_TRUE((*seal)->Close(background));
}

TEST_F(DeploymentSealTest, AReplacedPinnedFileFailsVerify) {
  auto seal = Seal();
  ASSERT_TRUE(seal) << seal.error().Text();
  // The replacement has the content that was sealed, so a digest would still match. The recorded
  // facts and the path comparison must notice the change.
  fs::TestTempDir::Write(Root() / "swap", "content of engines/xray.exe");
  std::filesystem::rename(Root() / "swap", Root() / "engines" / "xray.exe");
  EXPECT_FALSE((*seal)->Verify(Context::Background(), Core()));
}

TEST_F(DeploymentSealTest, UnfitAssetsOrDigestsRefuseTheSeal) {
  struct Row {
    const char* name;
    std::function<void()> plant;
  };
  // Stays usable across the rows, because the folder is rebuilt under the same path each time.
  const std::filesystem::path nimbar = Root() / "engines" / "nimbar.exe";
  const std::vector<Row> rows = {
      {"second hard link", [&] { std::filesystem::create_hard_link(nimbar, Root() / "other"); }},
      {"link",
       [&] {
         // The link leads to the original file, so its content is right and the link itself must
         // cause the refusal.
         std::filesystem::rename(nimbar, Root() / "real");
         std::filesystem::create_symlink(Root() / "real", nimbar);
       }},
      {"linked engines folder",
       [&] {
         // Here the files are untouched and have the right digests, but their folder is reached
         // through a link.
         std::filesystem::rename(Root() / "engines", Root() / "real-engines");
         std::filesystem::create_directory_symlink(Root() / "real-engines", Root() / "engines");
       }},
      {"empty", [&] { fs::TestTempDir::Write(nimbar, ""); }},
      {"missing", [&] { std::filesystem::remove(nimbar); }},
      {"changed content", [&] { fs::TestTempDir::Write(nimbar, "other"); }},
      {"core digest differs", [&] { fs::TestTempDir::Write(Core(), "core2"); }},
      {"untrusted root", [&] {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    // Each row starts from an empty root, since a leftover from an earlier row, such as a link in
    // place of a file, could refuse the seal for the wrong reason.
    std::filesystem::remove_all(Root());
    std::filesystem::create_directory(Root());
    SetUp();
    row.plant();
    // This row plants nothing and swaps the predicate instead, so trust is the one thing that
    // differs from a valid folder.
    auto seal = std::string_view(row.name) == "untrusted root"
                    ? SealedWindowsV1Deployment::Seal(Root(), [](auto&) { return false; })
                    : Seal();
    ASSERT_FALSE(seal);
    EXPECT_EQ(seal.error().Text(), "protected_deployment_unconfirmed");
  }
  EXPECT_FALSE(SealedWindowsV1Deployment::Seal("relative/root", InRoot()));
  // The path leads back to the root but is not in normal form, and the seal refuses it for the
  // spelling alone.
  EXPECT_FALSE(SealedWindowsV1Deployment::Seal(Root() / "engines" / "..", InRoot()));
  EXPECT_FALSE(SealedWindowsV1Deployment::Seal(Root(), nullptr));
}

}  // namespace
}  // namespace vantora::protecteddeploy
