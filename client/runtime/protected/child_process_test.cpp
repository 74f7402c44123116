#include "client/runtime/protected/child_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/protected/errors.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::protecteddeploy {
namespace {

ProtectedChildSpec Spec(std::filesystem::path image, std::vector<std::string> args) {
  ProtectedChildSpec spec;
  spec.image = std::move(image);
  spec.owner = "S-1-5-18";
  spec.args = std::move(args);
  spec.digest.fill(1);
  spec.trust = [](const Context&, const std::filesystem::path&) { return OkStatus(); };
  return spec;
}

TEST(ProtectedChildSpecRule, RefusesEachUnfitPart) {
  EXPECT_TRUE(ValidProtectedChildSpec(Spec("/opt/Vantora/vantora-core.exe", {"a"})));
  EXPECT_TRUE(ValidProtectedChildSpec(Spec("/opt/Vantora/vantora-core.EXE", {"a"})));
  std::vector<std::string> seventeen(17, "a");
  struct Row {
    const char* name;
    ProtectedChildSpec spec;
  };
  ProtectedChildSpec no_trust = Spec("/opt/v.exe", {"a"});
  no_trust.trust = nullptr;
  ProtectedChildSpec zero = Spec("/opt/v.exe", {"a"});
  zero.digest = {};
  ProtectedChildSpec owner = Spec("/opt/v.exe", {"a"});
  owner.owner = "s-1-5-18";
  const std::vector<Row> rows = {
      {"relative", Spec("opt/v.exe", {"a"})},
      {"not clean", Spec("/opt/x/../v.exe", {"a"})},
      {"com", Spec("/opt/v.com", {"a"})},
      {"stream suffix", Spec("/opt/v.exe:stream", {"a"})},
      {"quote", Spec("/opt/\"v.exe", {"a"})},
      {"no arguments", Spec("/opt/v.exe", {})},
      {"17 arguments", Spec("/opt/v.exe", seventeen)},
      {"513 bytes", Spec("/opt/v.exe", {std::string(513, 'a')})},
      {"line feed", Spec("/opt/v.exe", {"a\nb"})},
      {"parent handle flag", Spec("/opt/v.exe", {"--protected-parent-handle=1"})},
      {"no trust", no_trust},
      {"zero digest", zero},
      {"owner text", owner},
  };
  for (const Row& row : rows) EXPECT_FALSE(ValidProtectedChildSpec(row.spec)) << row.name;
  EXPECT_TRUE(ValidProtectedChildSpec(Spec("/opt/v.exe", {std::string(512, 'a')})));
}

// The command line is counted as the system counts it: composed with its quoting, in UTF-16 code
// units, its terminating zero included; 8192 units fit, one more does not.
TEST(ProtectedChildCommandLine, FitsIn8192CodeUnitsWithItsTerminatingZero) {
  const std::string image = "/opt/Vantora/vantora-core.exe";
  // The image, the parent handle flag and its value with a blank before each, and the argument's.
  const size_t fixed = image.size() + 1 + std::string(kParentHandleFlag).size() + 1 + 2 + 1;
  const size_t room = kMaxProtectedCommandLine - 1 - fixed;  // for the argument, in code units
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Row {
    const char* name;
    std::string arg;
    bool fits;
  };
  const std::vector<Row> rows = {
      {"ascii to the limit", std::string(room, 'a'), true},
      {"ascii one over", std::string(room + 1, 'a'), false},
      // Two bytes of UTF-8 each but one code unit: a count of bytes would refuse this.
      {"cyrillic to the limit", repeat("ж", room), true},
      {"cyrillic one over", repeat("ж", room + 1), false},
      // Four bytes each and two code units (a surrogate pair).
      {"astral to the limit", repeat("😀", room / 2) + std::string(room % 2, 'a'), true},
      {"astral one over", repeat("😀", room / 2 + 1), false},
      // A blank makes the argument quoted: two more units.
      {"quoted to the limit", std::string(room - 3, 'a') + " ", true},
      {"quoted one over", std::string(room - 2, 'a') + " ", false},
      // Backslashes before a quote are doubled and the quote escaped.
      {"escaped quote", std::string(room - 5, 'a') + "\\\"", false},
      {"ill-formed text", std::string("\xff"), false},
  };
  for (const Row& row : rows) {
    const std::vector<std::string> argv = {image, row.arg, std::string(kParentHandleFlag), "17"};
    Result<std::u16string> line = ProtectedChildCommandLine(argv);
    EXPECT_EQ(bool(line), row.fits) << row.name;
    if (line && row.fits) {
      EXPECT_EQ(line->size() + 1, kMaxProtectedCommandLine) << row.name;
    }
  }
}

TEST(ProtectedChildEnvironment, SevenEntriesFromCleanFolders) {
  ProtectedChildFolders folders{"/ProgramData", "/Program Files", "/Windows"};
  Result<std::vector<std::string>> entries = ProtectedChildEnvironmentEntries(folders);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 7u);
  EXPECT_EQ((*entries)[0], "ALLUSERSPROFILE=/ProgramData");
  EXPECT_EQ((*entries)[3], "ProgramW6432=/Program Files");
  EXPECT_EQ((*entries)[6], "windir=/Windows");
  for (ProtectedChildFolders bad :
       {ProtectedChildFolders{"ProgramData", "/p", "/w"},
        ProtectedChildFolders{"/d", "/p/../q", "/w"}, ProtectedChildFolders{"/d", "/p", "/w\n"}}) {
    EXPECT_FALSE(ProtectedChildEnvironmentEntries(bad));
  }
}

// A real suspended child: it runs nothing before Resume, then sees exactly the seven variables
// and one inherited descriptor, whose number it was told.
class ProtectedChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(VANTORA_PROTECTED_CHILD_PROBE, Image());
    std::filesystem::permissions(Image(), std::filesystem::perms(0755));
    std::ifstream in(Image(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    crypto::Sha256Digest d = crypto::Sha256(bytes);
    std::copy(d.begin(), d.end(), digest_.begin());
  }
  std::filesystem::path Image() const { return dir_ / "probe.exe"; }
  ProtectedChildFolders Folders() const {
    return {dir_.path() / "ProgramData", dir_.path() / "Program Files", dir_.path() / "Windows"};
  }
  platform::testing::ScopedMachineRoot machine_;
  fs::TestTempDir dir_;
  Bytes32 digest_{};
  ScopedContext live_ = WithTimeout(Context::Background(), std::chrono::seconds(60));
};

TEST_F(ProtectedChildTest, RunsOnlyAfterResumeWithSevenVariablesAndOneHandle) {
  const std::filesystem::path marker = dir_ / "marker";
  ProtectedChildSpec spec = Spec(Image(), {marker.string()});
  spec.digest = digest_;
  auto child = ProtectedChild::Create(live_.ctx, spec, Folders());
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE((*child)->Member());
  // A child that may still run is not released.
  EXPECT_FALSE((*child)->Close(live_.ctx));
  ASSERT_TRUE((*child)->Resume(live_.ctx));
  EXPECT_FALSE((*child)->Resume(live_.ctx));
  Result<int> code = (*child)->Wait(live_.ctx);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE((*child)->Exited(live_.ctx));
  EXPECT_TRUE((*child)->Close(live_.ctx));
  EXPECT_TRUE((*child)->Close(live_.ctx));
  std::istringstream report(fs::TestTempDir::Read(marker));
  std::string variables, fds, handle, readable;
  std::getline(report, variables);
  std::getline(report, fds);
  std::getline(report, handle);
  std::getline(report, readable);
  EXPECT_EQ(variables, "7");
  EXPECT_EQ(fds, handle + " ");
  // The arguments reached the child privately: its command line as every account reads it
  // holds the image alone and none of them.
  EXPECT_TRUE(readable.starts_with(Image().string() + " ")) << readable;
  for (const std::string& arg : {marker.string(), std::string(kParentHandleFlag)}) {
    EXPECT_EQ(readable.find(arg), std::string::npos) << readable;
  }
}

// Terminating ends the suspended child; dropping the child object closes its job, which ends a
// child still in it.
TEST_F(ProtectedChildTest, TheJobEndsTheChild) {
  ProtectedChildSpec spec = Spec(Image(), {(dir_ / "marker").string()});
  spec.digest = digest_;
  auto terminated = ProtectedChild::Create(live_.ctx, spec, Folders());
  ASSERT_TRUE(terminated);
  ASSERT_TRUE((*terminated)->Terminate(live_.ctx));
  EXPECT_FALSE((*terminated)->Terminate(live_.ctx));
  ASSERT_TRUE((*terminated)->Wait(live_.ctx));
  EXPECT_TRUE((*terminated)->Close(live_.ctx));

  auto dropped = ProtectedChild::Create(live_.ctx, spec, Folders());
  ASSERT_TRUE(dropped);
  Result<platform::ProcessHandle> process = platform::OpenProcess((*dropped)->Pid());
  ASSERT_TRUE(process);
  dropped->reset();
  EXPECT_TRUE(process->WaitExit(live_.ctx));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "marker"));
}

// Live re-proves image, process and job: it holds for the suspended child, fails once its image
// gains a second name or stops being trusted, and fails for good once the child was terminated.
TEST_F(ProtectedChildTest, LiveReprovesTheImageAndTheProcess) {
  ProtectedChildSpec spec = Spec(Image(), {(dir_ / "marker").string()});
  spec.digest = digest_;
  auto trusted = std::make_shared<bool>(true);
  spec.trust = [trusted](const Context&, const std::filesystem::path&) {
    return *trusted ? OkStatus() : Status(Error("moved"));
  };
  auto child = ProtectedChild::Create(live_.ctx, spec, Folders());
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_TRUE((*child)->Live(live_.ctx));
  std::filesystem::create_hard_link(Image(), dir_ / "second");
  EXPECT_FALSE((*child)->Live(live_.ctx));
  std::filesystem::remove(dir_ / "second");
  EXPECT_TRUE((*child)->Live(live_.ctx));
  *trusted = false;
  EXPECT_FALSE((*child)->Live(live_.ctx));
  *trusted = true;
  EXPECT_FALSE((*child)->Live(Context::Background()));  // the context rule first
  ASSERT_TRUE((*child)->Terminate(live_.ctx));
  EXPECT_FALSE((*child)->Live(live_.ctx));
  ASSERT_TRUE((*child)->Wait(live_.ctx));
  EXPECT_FALSE((*child)->Live(live_.ctx));
  EXPECT_TRUE((*child)->Close(live_.ctx));
}

TEST_F(ProtectedChildTest, ADifferentDigestOrASecondLinkRefusesTheChild) {
  const std::filesystem::path marker = dir_ / "marker";
  ProtectedChildSpec other = Spec(Image(), {marker.string()});
  other.digest.fill(7);
  EXPECT_EQ(ProtectedChild::Create(live_.ctx, other, Folders()).error().Text(),
            "protected_child_unconfirmed");
  ProtectedChildSpec linked = Spec(Image(), {marker.string()});
  linked.digest = digest_;
  std::filesystem::create_hard_link(Image(), dir_ / "second");
  EXPECT_FALSE(ProtectedChild::Create(live_.ctx, linked, Folders()));
  std::filesystem::remove(dir_ / "second");
  linked.trust = [](const Context&, const std::filesystem::path&) {
    return Status(Error("moved"));
  };
  EXPECT_FALSE(ProtectedChild::Create(live_.ctx, linked, Folders()));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Sixteen arguments of 512 bytes pass the child's argument checks, but make no command line the
// system takes (8192 UTF-16 units with its zero): the child is refused before anything runs.
TEST_F(ProtectedChildTest, SixteenArgumentsOf512BytesAreRefused) {
  // The probe's first argument is where it would report: a path of 512 bytes too.
  std::string marker = dir_.path().string() + "/";
  while (marker.size() + std::string_view("marker").size() < 511) marker += "./";
  marker += std::string(512 - marker.size(), 'm');
  ASSERT_EQ(marker.size(), 512u);
  std::vector<std::string> args(16, std::string(512, 'a'));
  args.front() = marker;
  ProtectedChildSpec spec = Spec(Image(), args);
  spec.digest = digest_;
  ASSERT_TRUE(ValidProtectedChildSpec(spec));
  auto refused = ProtectedChild::Create(live_.ctx, spec, Folders());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "protected_child_unconfirmed");
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The same with arguments short enough starts.
  spec.args.resize(2);
  EXPECT_TRUE(ProtectedChild::Create(live_.ctx, spec, Folders()));
}

}  // namespace
}  // namespace vantora::protecteddeploy
