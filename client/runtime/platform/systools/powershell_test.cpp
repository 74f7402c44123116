// The powershell stand-in's signature script, run as the signer check runs it: from the
// WindowsPowerShell folder of the system folder, with exactly two environment variables.
#include <gtest/gtest.h>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/winsign/signing.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/process/run_bounded.h"
#include "client/runtime/platform/systools/systools.h"

namespace vantora::platform {
namespace {

// The cast to unsigned char matters because toupper is undefined for negative values, which a
// plain char may hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The tool recognises this text and does not execute it, so $digest needs no assignment. What
// counts is the cmdlet's name and the pin standing between "-cne '" and the next quote, from where
// the tool cuts it out.
std::string Script(const std::string& pin) {
  return "$ErrorActionPreference = 'Stop'\n"
         "$signature = Get-AuthenticodeSignature -LiteralPath $env:VANTORA_VERIFY_FILE\n"
         "if ($digest -cne '" +
         pin + "') { exit 1 }\n[Console]::Out.Write('OK')";
}

class PowershellTest : public ::testing::Test {
 protected:
  // The members are constructed before this runs, so root_ already stands when the tools are
  // installed. A failed ASSERT here keeps the test body from running, and the signers are
  // dereferenced only after both are known to exist.
  void SetUp() override {
    ASSERT_TRUE(InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
    auto pinned = winsign::MakeSelfSignedSigner(dir_.path(), "pinned");
    auto other = winsign::MakeSelfSignedSigner(dir_.path(), "other");
    ASSERT_TRUE(pinned && other);
    pinned_ = *pinned;
    other_ = *other;
  }

  // Runs the signature script on one file. Without SystemRoot the tool exits 1 before it looks at
  // the file or the pin.
  BoundedRun Run(const std::filesystem::path& file, const std::string& pin,
                 bool with_system_root = true) {
    SpawnOptions options;
    options.exe = SystemFolder() / "WindowsPowerShell/v1.0/powershell";
    options.argv = {options.exe.string(), "-NoLogo",  "-NoProfile",
                    "-NonInteractive",    "-Command", Script(pin)};
    options.environment = std::vector<std::string>{"VANTORA_VERIFY_FILE=" + file.string()};
    if (with_system_root) {
      options.environment->push_back("SystemRoot=" + SystemFolder().parent_path().string());
    }
    auto run = RunBounded(Context::Background(), options, std::chrono::seconds(20));
    EXPECT_TRUE(run) << run.error().Text();
    // A run that could not start is recorded as a failure and answered with a default result, so
    // the caller never dereferences an error.
    return run ? *run : BoundedRun{};
  }

  // The content has to be written before signing, since the signature covers it. EXPECT is used
  // because ASSERT cannot return from a function that has a value.
  std::filesystem::path Signed(const std::string& name, const winsign::Signer& signer) {
    auto file = dir_ / name;
    fs::TestTempDir::Write(file, "program " + name);
    EXPECT_TRUE(winsign::SignDetached(file, signer.cert_pem, signer.key_pem));
    return file;
  }

  machine_test::TempMachineRoot root_;
  fs::TestTempDir dir_;
  winsign::Signer pinned_;
  winsign::Signer other_;
};

TEST_F(PowershellTest, SignatureScriptPrintsOkOnlyForThePinnedSigner) {
  BoundedRun ok = Run(Signed("good", pinned_), pinned_.cert_sha256);
  EXPECT_EQ(ok.exit.exit_code, 0) << ok.stderr_text;
  EXPECT_EQ(ok.stdout_text, "OK");
  // Started without the machine root in its environment, the tool still logs to its machine.
  auto launches = ReadLaunchRecords();
  ASSERT_TRUE(launches);
  // One run so far means one record, so this check has to stay ahead of the runs below.
  ASSERT_EQ(launches->size(), 1u);
  EXPECT_EQ(launches->front().tool, "powershell");

  auto unsigned_file = dir_ / "unsigned";
  fs::TestTempDir::Write(unsigned_file, "x");
  auto tampered = Signed("tampered", pinned_);
  // Written after signing, so the content no longer has the digest that was signed, while the
  // signature itself stays in place.
  fs::TestTempDir::Write(tampered, "changed");
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::string pin;
    bool system_root = true;
  };
  // Each case differs from the good run in one respect. The upper-case pin names the right signer,
  // but the digests are compared byte for byte, as -cne does. The last file is properly signed and
  // pinned, so only the absent SystemRoot can make it fail.
  const std::vector<Case> cases = {
      {"other signer", Signed("other", other_), pinned_.cert_sha256},
      {"upper-case pin", Signed("upper", pinned_), Upper(pinned_.cert_sha256)},
      {"unsigned", unsigned_file, pinned_.cert_sha256},
      {"tampered", tampered, pinned_.cert_sha256},
      {"missing file", dir_ / "absent", pinned_.cert_sha256},
      {"no SystemRoot", Signed("noroot", pinned_), pinned_.cert_sha256, false},
  };
  for (const Case& c : cases) {
    BoundedRun r = Run(c.file, c.pin, c.system_root);
    // A refusal must leave standard output empty as well, because "OK" is the text that signals
    // acceptance.
    EXPECT_EQ(r.exit.exit_code, 1) << c.name;
    EXPECT_EQ(r.stdout_text, "") << c.name;
  }
}

// The open-file dialog answers with the machine's dialogs.json: the chosen path, or nothing when
// the user cancelled.
TEST_F(PowershellTest, OpenFileDialogAnswersTheMachinesChoice) {
  // The tool picks its dialog answer by the class name System.Windows.Forms.OpenFileDialog in the
  // script; the other options do not affect the choice.
  auto dialog = [&] {
    SpawnOptions options;
    options.exe = SystemFolder() / "WindowsPowerShell/v1.0/powershell";
    options.argv = {options.exe.string(), "-NoProfile", "-STA", "-Command",
                    "Add-Type -AssemblyName System.Windows.Forms; "
                    "$d = New-Object System.Windows.Forms.OpenFileDialog; $d.ShowDialog()"};
    auto run = RunBounded(Context::Background(), options, std::chrono::seconds(20));
    EXPECT_TRUE(run) << run.error().Text();
    return run ? *run : BoundedRun{};
  };
  // The cancelled run has to come first, while no choice has been written; afterwards the table
  // would answer with a path.
  BoundedRun cancelled = dialog();
  EXPECT_EQ(cancelled.exit.exit_code, 0) << cancelled.stderr_text;
  EXPECT_EQ(cancelled.stdout_text, "");
  ASSERT_TRUE(WriteTable(MachinePath("dialogs.json"), {{"open_file", "C:\\Users\\u\\shot.png"}}));
  BoundedRun chosen = dialog();
  EXPECT_EQ(chosen.exit.exit_code, 0) << chosen.stderr_text;
  EXPECT_EQ(chosen.stdout_text, "C:\\Users\\u\\shot.png");
}

}  // namespace
}  // namespace vantora::platform
