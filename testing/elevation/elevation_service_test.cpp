// The machine's elevation service as a developer run starts it: a root process serving the
// elevation pipe, asked by a second account through the platform's elevated start. It runs the
// installer's elevated script of this build for the user signed in to the caller's session, and
// refuses every other program, script, installer path and caller.
#include "testing/elevation/elevation_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/winsign/winsign.h"
#include "client/runtime/platform/elevation/elevated_run.h"
#include "client/runtime/platform/elevation/elevation_service.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/sessions.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/pipe/pipe_client.h"
#include "client/runtime/platform/pipe/pipe_codes.h"
#include "client/runtime/platform/pipe/pipe_name.h"
#include "client/runtime/platform/pipe/pipe_server.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/platform/systools/installer_scripts.h"
#include "client/runtime/platform/systools/systools.h"
#include "testing/identity/identity_test_support.h"
#include "testing/pesign/pe_image.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"
#include "ui/update/installer_launch_script.h"

namespace vantora::testing::elevation {
namespace {

namespace stdfs = std::filesystem;
using fs::TestTempDir;
using platform::testing::Account;

// What a request run by another account came to, as its exit status tells it.
constexpr int kDeclined = 201;     // 1223
constexpr int kUnavailable = 202;  // 740
constexpr int kRefused = 203;      // 5
constexpr int kUntrusted = 204;    // the pipe's server is not the machine's
constexpr int kOther = 205;

class ElevationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
#if !defined(VANTORA_DEV_SIGNER_CERT)
    GTEST_SKIP() << "this build has no development signer for the installer (dev preset)";
#else
    if (!HaveOsslsigncode()) GTEST_SKIP() << "osslsigncode is not installed (scripts/setup installs it)";
    Result<Account> account = platform::testing::EnsureTestAccount();
    ASSERT_TRUE(account) << account.error().Text();
    account_ = *account;
    ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
    stdfs::copy_file(VANTORA_IMAGE_RUNNER_DOUBLE, platform::SystemFolder() / "image-runner");
    stdfs::create_directories(ProgramData());
    program_data_.emplace("ProgramData", ProgramData().string());
    ASSERT_TRUE(platform::SetSessionUser(1, platform::SidForUid(account_.uid)));
    Accept(true);

    // The user's downloaded installer, signed by this build's publisher, in the user's own folder.
    ASSERT_EQ(::mkdir(UserFolder().c_str(), 0700), 0);
    ASSERT_EQ(::chown(UserFolder().c_str(), account_.uid, account_.gid), 0);
    installer_ = UserFolder() / "setup.exe";
    ASSERT_TRUE(WriteInstaller(installer_));
    ASSERT_EQ(::chown(installer_.c_str(), account_.uid, account_.gid), 0);
    ASSERT_NO_FATAL_FAILURE(StartService());
#endif
  }

  void TearDown() override {
    if (service_) {
      service_->CloseStdin();
      Result<platform::ExitInfo> ended = platform::Wait(*service_, Context::Background());
      EXPECT_TRUE(ended) << ended.error().Text();
    }
  }

  stdfs::path ProgramData() const { return dir_.path() / "ProgramData"; }
  stdfs::path Staging() const { return ProgramData() / "Vantora" / "UpdateStaging"; }
  stdfs::path UserFolder() const { return dir_.path() / "user"; }
  stdfs::path Record() const { return dir_.path() / "installer.record"; }
  // The service's log, and what the elevated script and the installer wrote.
  std::string ServiceLog() const {
    return TestTempDir::Read(dir_.path() / "service.log") +
           TestTempDir::Read(platform::MachinePath(std::string(platform::kWindowsFolder)) /
                             "elevated.log");
  }

  void Accept(bool accept) {
    ASSERT_TRUE(platform::WriteTable(platform::MachinePath("dialogs.json"),
                                     {{"elevation", accept ? "accept" : "decline"}}));
  }

  // An installer signed by this build's publisher whose section holds `section` (by default:
  // the instructions to record how it was started).
  Status WriteInstaller(const stdfs::path& path, const std::string& section = "") {
#if defined(VANTORA_DEV_SIGNER_CERT)
    const winsign::Signer publisher{
        .cert_pem = VANTORA_DEV_SIGNER_CERT, .key_pem = VANTORA_DEV_SIGNER_KEY, .cert_sha256 = {}};
    return WriteSignedImage(
        path, publisher,
        section.empty() ? "\nrecord=" + Record().string() + "\nexit=0\n" : section);
#else
    (void)path;
    (void)section;
    return Error::WithText("no_signer", "no development signer");
#endif
  }

  // The service, as root, with its "ready" awaited. A caller it reads from may take as long as it
  // likes: only the order of its checks keeps other accounts from holding it.
  void StartService() {
    platform::SpawnOptions options;
    options.exe = VANTORA_ELEVATION_SERVICE;
    options.argv = {VANTORA_ELEVATION_SERVICE, "--request-limit-ms", "3600000"};
    options.stdin_mode = platform::StdinMode::kPipe;
    options.stdout_spec = {platform::OutputMode::kPipe, {}};
    options.stderr_spec = {platform::OutputMode::kAppend, dir_.path() / "service.log"};
    Result<platform::Child> child = platform::Spawn(Context::Background(), std::move(options));
    ASSERT_TRUE(child) << child.error().Text();
    service_.emplace(std::move(*child));
    std::string said;
    char c = 0;
    while (::read(service_->StdoutHandle().fd(), &c, 1) == 1 && c != '\n') said += c;
    ASSERT_EQ(said, "ready") << ServiceLog();
  }

  // The installer launch's elevated script with `payload` in place of its marker, with this
  // build's pin unless another is given.
  static std::string ScriptWithPayload(const std::string& payload,
                                       std::string_view pin = winsign::PinnedSignerSha256()) {
    std::string script = ui::update::InstallerElevatedScript(pin);
    const std::string marker(ui::update::kInstallerPayloadMarker);
    script.replace(script.find(marker), marker.size(), payload);
    return script;
  }
  // That script for `source`, its payload encoded as the launcher encodes it.
  static std::string InstallerScript(const stdfs::path& source, const std::string& sha256,
                                     std::string_view pin = winsign::PinnedSignerSha256()) {
    const nlohmann::json payload = {{"source", source.string()}, {"sha256", sha256}};
    return ScriptWithPayload(platform::EncodePowerShellText(payload.dump()), pin);
  }
  static std::string Digest(const stdfs::path& file) {
    return crypto::HexEncode(crypto::ByteView(crypto::Sha256(TestTempDir::Read(file))));
  }
  static platform::ElevatedProgram ShellWith(const std::string& script) {
    return {platform::SystemFolder() / "WindowsPowerShell" / "v1.0" / "powershell",
            {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", platform::EncodePowerShellText(script)}};
  }
  platform::ElevatedProgram InstallerRequest(const stdfs::path& source) const {
    return ShellWith(InstallerScript(source, Digest(source)));
  }

  // `program` run elevated by `account` through the platform's elevated start.
  static int RunElevatedAs(const Account& account, const platform::ElevatedProgram& program) {
    return platform::testing::RunAs(account, [&] {
      Result<int> exit = platform::RunElevated(Context::Background(), program);
      if (exit) return *exit;
      std::fprintf(stderr, "elevated start: %s\n", exit.error().Text().c_str());
      if (exit.error().HasWinCode(platform::kErrorElevationDeclined)) return kDeclined;
      if (exit.error().HasWinCode(platform::kErrorElevationUnavailable)) return kUnavailable;
      if (exit.error().HasWinCode(5)) return kRefused;
      if (exit.error().Is(platform::kPipeServerUntrusted)) return kUntrusted;
      return kOther;
    });
  }

  platform::testing::ScopedMachineRoot root_;
  platform::testing::ScopedTempDir dir_;
  std::optional<vantora::testing::ScopedEnv> program_data_;
  Account account_{};
  stdfs::path installer_;
  std::optional<platform::Child> service_;
};

TEST_F(ElevationServiceTest, TheSignedInUsersInstallerIsStagedCheckedAndRunAsAdministrator) {
  ASSERT_EQ(RunElevatedAs(account_, InstallerRequest(installer_)), 0) << ServiceLog();

  // The image runner ran the staged copy, as root, with the script's switches.
  const std::string record = TestTempDir::Read(Record());
  EXPECT_NE(record.find(Staging().string() + "/"), std::string::npos) << record;
  EXPECT_NE(record.find("vantora-vuru-setup.exe\n/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/SP-\n"),
            std::string::npos)
      << record;
  EXPECT_TRUE(stdfs::is_empty(Staging()));
  // Root's launch of the elevated script is root's record; the service says what it ran.
  Result<std::vector<platform::LaunchRecord>> launches = platform::ReadLaunchRecords();
  ASSERT_TRUE(launches);
  ASSERT_EQ(launches->size(), 1u);
  EXPECT_EQ(launches->at(0).args.at(3), "-EncodedCommand");
  EXPECT_NE(ServiceLog().find("ran the installer's elevated script"), std::string::npos)
      << ServiceLog();

  // A declined prompt runs nothing.
  stdfs::remove(Record());
  Accept(false);
  EXPECT_EQ(RunElevatedAs(account_, InstallerRequest(installer_)), kDeclined) << ServiceLog();
  EXPECT_FALSE(stdfs::exists(Record()));
}

// The installer launch as the window runs it: the launcher script through the PowerShell
// stand-in, as the signed-in user, whose elevated start the service carries out.
TEST_F(ElevationServiceTest, TheLauncherRunByTheUserHasTheServiceRunTheInstaller) {
  const stdfs::path shell = platform::SystemFolder() / "WindowsPowerShell" / "v1.0" / "powershell";
  const std::string launcher = ui::update::InstallerLauncherScript(winsign::PinnedSignerSha256());
  const std::string sha = Digest(installer_);
  const int status = platform::testing::RunAs(account_, [&] {
    ::setenv("VANTORA_INSTALLER_PATH", installer_.c_str(), 1);
    ::setenv("VANTORA_INSTALLER_SHA256", sha.c_str(), 1);
    ::setenv("SystemRoot", platform::SystemFolder().parent_path().c_str(), 1);
    platform::machine_test::ProgramResult r = platform::machine_test::RunProgram(
        shell, {"powershell", "-NoLogo", "-NoProfile", "-NonInteractive", "-Command", launcher});
    if (r.exit_code != 0) std::fprintf(stderr, "launcher: %d %s\n", r.exit_code, r.err.c_str());
    return r.exit_code;
  });
  ASSERT_EQ(status, 0) << ServiceLog();
  EXPECT_NE(TestTempDir::Read(Record()).find("vantora-vuru-setup.exe\n/VERYSILENT"), std::string::npos);
  // The user's launch is the user's record; the elevated one root's.
  Result<std::vector<platform::LaunchRecord>> own = platform::ReadLaunchRecordsOf(account_.uid);
  ASSERT_TRUE(own) << own.error().Text();
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ(own->at(0).args.at(3), "-Command");
  Result<std::vector<platform::LaunchRecord>> roots = platform::ReadLaunchRecords();
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ(roots->at(0).args.at(3), "-EncodedCommand");
}

// What the service runs is the installer's elevated script of this build and nothing else the
// caller names; the installer must be the caller's own, in folders only it or root can change.
TEST_F(ElevationServiceTest, AnythingButTheInstallersElevatedScriptOnTheCallersOwnFileIsRefused) {
  // An installer in a folder any account may write to, and one in root's folder.
  const stdfs::path open_folder = dir_.path() / "open";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  const stdfs::path exposed = open_folder / "setup.exe";
  ASSERT_TRUE(WriteInstaller(exposed));
  ASSERT_EQ(::chown(exposed.c_str(), account_.uid, account_.gid), 0);
  const stdfs::path roots = dir_.path() / "root-setup.exe";
  ASSERT_TRUE(WriteInstaller(roots));
  const stdfs::path link = UserFolder() / "link.exe";
  ASSERT_EQ(::symlink(installer_.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), account_.uid, account_.gid), 0);
  const std::string sha = Digest(installer_);

  platform::ElevatedProgram extra_switch = InstallerRequest(installer_);
  extra_switch.arguments.insert(extra_switch.arguments.begin(), "-ExecutionPolicy");
  std::string appended = InstallerScript(installer_, sha) + "\nRemove-Item C:\\ -Recurse";
  // A payload that closes its quotes and goes on as script.
  const nlohmann::json payload = {{"source", installer_.string()}, {"sha256", sha}};
  const std::string breakout = ScriptWithPayload(platform::EncodePowerShellText(payload.dump()) +
                                                 "')); Remove-Item C:\\ -Recurse; (('");

  struct Case {
    const char* name;
    platform::ElevatedProgram program;
  };
  const std::vector<Case> cases = {
      {"another program", {"/bin/sh", {"-c", "touch " + Record().string()}}},
      {"another switch", extra_switch},
      {"another script", ShellWith("Start-Process -FilePath '" + installer_.string() + "'")},
      {"another pin", ShellWith(InstallerScript(installer_, sha, std::string(64, 'a')))},
      {"more script", ShellWith(appended)},
      {"script in the payload", ShellWith(breakout)},
      {"a folder others may write", InstallerRequest(exposed)},
      {"root's file", ShellWith(InstallerScript(roots, Digest(roots)))},
      {"a link", ShellWith(InstallerScript(link, sha))},
      {"a path with dots", ShellWith(InstallerScript(UserFolder() / ".." / "user" / "setup.exe", sha))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunElevatedAs(account_, c.program), kRefused) << ServiceLog();
    EXPECT_FALSE(stdfs::exists(Record()));
  }
  EXPECT_FALSE(stdfs::exists(Staging()));
  Result<std::vector<platform::LaunchRecord>> launches = platform::ReadLaunchRecords();
  ASSERT_TRUE(launches);
  EXPECT_TRUE(launches->empty());
}

// Only the user signed in to the caller's session gets the prompt: another account, or the
// account while someone else is signed in, is refused.
TEST_F(ElevationServiceTest, ACallerNotSignedInToItsSessionIsRefused) {
  const Account nobody{65534, 65534};
  const stdfs::path theirs = dir_.path() / "nobody";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), nobody.uid, nobody.gid), 0);
  ASSERT_TRUE(WriteInstaller(theirs / "setup.exe"));
  ASSERT_EQ(::chown((theirs / "setup.exe").c_str(), nobody.uid, nobody.gid), 0);
  EXPECT_EQ(RunElevatedAs(nobody, InstallerRequest(theirs / "setup.exe")), kRefused) << ServiceLog();

  ASSERT_TRUE(platform::SetSessionUser(1, platform::SidForUid(nobody.uid)));
  EXPECT_EQ(RunElevatedAs(account_, InstallerRequest(installer_)), kRefused) << ServiceLog();
  EXPECT_FALSE(stdfs::exists(Record()));
  EXPECT_NE(ServiceLog().find("not the user signed in to its session"), std::string::npos)
      << ServiceLog();
}

// Another account, signed in nowhere, holds idle connections to the service's one instance (as
// many as it can open): each is answered and dropped before the service reads from it, so the
// signed-in user's request, made while they are still held, is served.
TEST_F(ElevationServiceTest, AnotherAccountsIdleConnectionsDoNotKeepTheUserOut) {
  const Account nobody{65534, 65534};
  platform::testing::HeldAs idle(nobody, [] {
    static std::vector<platform::PipeClient> held;
    for (int i = 0; i < 8; ++i) {
      Result<platform::PipeClient> pipe = platform::OpenPipe(
          platform::kElevationPipeName,
          platform::PipeServerCheck::LocalSystem(
              platform::ImageNamed(std::string(platform::kElevationServiceProgram))));
      if (pipe) held.push_back(std::move(*pipe));
    }
    if (held.empty()) return 2;
    // Sending nothing, each sees the service end it; the guard only stops a service that reads.
    ScopedContext guard = WithTimeout(Context::Background(), std::chrono::seconds(60));
    for (platform::PipeClient& pipe : held) {
      std::array<char, 512> buffer{};
      for (;;) {
        Result<size_t> got = pipe.Read(guard.ctx, buffer);
        if (got) continue;
        if (got.error().HasWinCode(win::kErrorBrokenPipe)) break;
        std::fprintf(stderr, "idle connection: %s\n", got.error().Text().c_str());
        return 3;
      }
    }
    return 0;
  });
  ASSERT_TRUE(idle.Ready()) << ServiceLog();
  EXPECT_EQ(RunElevatedAs(account_, InstallerRequest(installer_)), 0) << ServiceLog();
  EXPECT_NE(TestTempDir::Read(Record()).find("vantora-vuru-setup.exe\n/VERYSILENT"),
            std::string::npos);
  EXPECT_EQ(idle.Release(), 0);
}

// Processes of another account, signed in nowhere, connect to the service and close again in a
// loop, as fast as they can: the signed-in user's requests, made meanwhile, are all served (an
// instance busy with them is waited for), and the refusals of the flood write a bounded number of
// lines to the log.
TEST_F(ElevationServiceTest, AnotherAccountConnectingInALoopDoesNotTurnTheUserAway) {
  const Account nobody{65534, 65534};
  constexpr int kFloods = 4;
  constexpr int kRequests = 10;
  const auto started = std::chrono::steady_clock::now();
  // Each loop is a process of its own that ends with the one holding them; the flood is in place
  // once every loop has been refused.
  platform::testing::HeldAs flood(nobody, [] {
    const pid_t holder = ::getpid();
    std::vector<int> refused;
    for (int i = 0; i < kFloods; ++i) {
      int told[2];
      if (::pipe2(told, O_CLOEXEC) != 0) return 1;
      const pid_t loop = ::fork();
      if (loop < 0) return 1;
      if (loop == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != holder) ::_exit(0);
        bool said = false;
        for (;;) {
          Result<platform::PipeClient> pipe = platform::OpenPipe(
              platform::kElevationPipeName,
              platform::PipeServerCheck::LocalSystem(
                  platform::ImageNamed(std::string(platform::kElevationServiceProgram))));
          if (!pipe) continue;
          if (!said) {
            std::array<char, 512> buffer{};
            said = pipe->Read(Context::Background(), buffer) &&
                   ::write(told[1], "r", 1) == 1;
          }
          pipe->Close();
        }
      }
      ::close(told[1]);
      refused.push_back(told[0]);
    }
    for (int fd : refused) {
      pollfd wait{fd, POLLIN, 0};
      char byte = 0;
      if (::poll(&wait, 1, 60000) != 1 || ::read(fd, &byte, 1) != 1) return 2;
    }
    return 0;
  });
  ASSERT_TRUE(flood.Ready()) << ServiceLog();

  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    stdfs::remove(Record());
    ASSERT_EQ(RunElevatedAs(account_, InstallerRequest(installer_)), 0) << ServiceLog();
    EXPECT_NE(TestTempDir::Read(Record()).find("vantora-vuru-setup.exe\n/VERYSILENT"),
              std::string::npos);
  }
  EXPECT_EQ(flood.Release(), 0);
  service_->CloseStdin();
  ASSERT_TRUE(platform::Wait(*service_, Context::Background()));
  service_.reset();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // Each interval since the first refusal writes its first lines and at most one count.
  size_t refusal_lines = 0;
  size_t counted = 0;
  std::istringstream log(TestTempDir::Read(dir_.path() / "service.log"));
  for (std::string line; std::getline(log, line);) {
    if (line.find("not the user signed in to its session") != std::string::npos ||
        line.find("whose caller cannot be told") != std::string::npos) {
      ++refusal_lines;
      ++counted;
    } else if (line.find("more callers before reading a request") != std::string::npos) {
      ++refusal_lines;
      counted += std::stoul(line.substr(line.find("refused ") + 8));
    }
  }
  const size_t intervals = static_cast<size_t>(elapsed / kRefusalLogInterval) + 1;
  EXPECT_LE(refusal_lines, intervals * (kRefusalLinesPerInterval + 1)) << ServiceLog();
  EXPECT_GT(counted, refusal_lines) << "the flood was refused more often than it was logged";
}

// The refusal log writes the first refusals of an interval, counts the rest, and writes the count
// with the first refusal after the interval, or when flushed.
TEST(RefusalLogTest, TheFirstRefusalsOfAnIntervalAreWrittenAndTheRestCounted) {
  ManualClock clock;
  std::vector<std::string> lines;
  RefusalLog log(clock, [&](const std::string& line) { lines.push_back(line); }, 2,
                 std::chrono::seconds(10));
  for (int i = 0; i < 5; ++i) log.Refused("refused " + std::to_string(i));
  EXPECT_EQ(lines, (std::vector<std::string>{"refused 0", "refused 1"}));
  clock.Advance(std::chrono::seconds(9));
  log.Refused("refused 5");
  EXPECT_EQ(lines.size(), 2u) << "still the first interval";
  clock.Advance(std::chrono::seconds(1));
  log.Refused("refused 6");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].starts_with("refused 4 more callers")) << lines[2];
  EXPECT_EQ(lines[3], "refused 6");
  log.Flush();
  EXPECT_EQ(lines.size(), 4u) << "nothing counted since";
  log.Refused("refused 7");
  log.Refused("refused 8");
  log.Flush();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "refused 7");
  EXPECT_TRUE(lines[5].starts_with("refused 1 more callers")) << lines[5];
}

// The signed-in user adds lines to the certificate table of the publisher's installer, which its
// signature does not cover, and has it run as administrator: root follows none of them.
TEST_F(ElevationServiceTest, LinesTheUserAddsToTheInstallersCertificateTableAreNotFollowed) {
  const stdfs::path root_only = dir_.path() / "root-only";
  ASSERT_EQ(::mkdir(root_only.c_str(), 0700), 0);
  const stdfs::path demo = dir_.path() / "demo.exe";
  ASSERT_TRUE(WriteInstaller(demo, "Vantora 1.2.4 demo installer"));
  ASSERT_EQ(::chmod(demo.c_str(), 0644), 0);
  const std::string tail = "\nrecord=" + (root_only / "proof").string() +
                           "\ninstall=" + root_only.string() + "\nversion=6.6.6\nexit=0\n";
  const stdfs::path theirs = UserFolder() / "demo.exe";
  for (UnsignedTail where : {UnsignedTail::kAfterEntry, UnsignedTail::kInsideEntry}) {
    SCOPED_TRACE(where == UnsignedTail::kAfterEntry ? "after the entry" : "inside the entry");
    ASSERT_EQ(platform::testing::RunAs(account_, [&] {
                TestTempDir::Write(theirs, WithUnsignedTail(TestTempDir::Read(demo), tail, where));
                return 0;
              }),
              0);
    RunElevatedAs(account_, InstallerRequest(theirs));
    EXPECT_FALSE(stdfs::exists(root_only / "proof")) << ServiceLog();
    EXPECT_FALSE(stdfs::exists(root_only / "build-manifest.json")) << ServiceLog();
  }
}

// Without the service nothing can raise the account's rights; a pipe another account serves in
// its place is never sent the request.
TEST_F(ElevationServiceTest, WithoutTheServiceOrWithAnotherAccountsPipeNothingRuns) {
  service_->CloseStdin();
  ASSERT_TRUE(platform::Wait(*service_, Context::Background()));
  service_.reset();
  EXPECT_EQ(RunElevatedAs(account_, InstallerRequest(installer_)), kUnavailable);

  // On a machine where the service never ran, another account takes the pipe's name first.
  for (const auto& entry : stdfs::directory_iterator(platform::PipeFolder())) {
    if (entry.path().filename().string().starts_with("vantora-machine-elevation")) {
      stdfs::remove(entry.path());
    }
  }

  const Account nobody{65534, 65534};
  const stdfs::path heard = dir_.path() / "heard";
  platform::testing::HeldAs squatter(nobody, [&] {
    static std::optional<platform::PipeInstance> pipe;
    Result<platform::PipeInstance> made = platform::CreatePipeInstance(
        platform::kElevationPipeName, {.security = "D:P(A;;GA;;;WD)", .first_instance = true});
    if (!made) {
      std::fprintf(stderr, "squatter: %s\n", made.error().Text().c_str());
      return 1;
    }
    pipe.emplace(std::move(*made));
    return 0;
  });
  ASSERT_TRUE(squatter.Ready());
  EXPECT_EQ(RunElevatedAs(account_, InstallerRequest(installer_)), kUntrusted);
  EXPECT_FALSE(stdfs::exists(Record()));
  EXPECT_EQ(squatter.Release(), 0);
}

}  // namespace
}  // namespace vantora::testing::elevation
