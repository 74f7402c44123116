// The stand-in tools run as real programs from the system folder of a test machine.
#include "client/runtime/platform/systools/systools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::platform {
namespace {

using machine_test::RunProgram;

const std::filesystem::path kProgram = VANTORA_SYSTOOLS_PROGRAM;

class SystoolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InstallSystemTools(kProgram));
    ASSERT_TRUE(WriteTable(root_.path() / "scm/VantoraNetworkHost.json",
                           {{"name", "VantoraNetworkHost"},
                            {"displayName", "Vantora Network Host"},
                            {"type", 16},
                            {"state", 4},
                            {"accepts", 0x45},
                            {"pid", 4242}}));
    ASSERT_TRUE(WriteTable(root_.path() / "scm/Dhcp.json",
                           {{"type", 32}, {"state", 1}, {"exitCode", 1077}}));
  }

  std::filesystem::path Sc() { return *SystemTool("sc.exe"); }

  machine_test::TempMachineRoot root_;
};

constexpr char kRunning[] =
    "\r\n"
    "SERVICE_NAME: VantoraNetworkHost\r\n"
    "        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
    "        STATE              : 4  RUNNING\r\n"
    "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
    "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"
    "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
    "        CHECKPOINT         : 0x0\r\n"
    "        WAIT_HINT          : 0x0\r\n"
    "\r\n";

TEST_F(SystoolsTest, ScQueryRunsFromTheSystemFolderAndIsLogged) {
  ASSERT_EQ(Sc(), root_.path() / "tools/bin/sc");
  // However the caller names the program in argv[0], the installed name decides the tool.
  for (const char* argv0 : {"sc.exe", "C:\\Windows\\System32\\SC.EXE", "anything"}) {
    machine_test::ProgramResult result = RunProgram(Sc(), {argv0, "query", "vantoranetworkhost"});
    EXPECT_EQ(result.exit_code, 0) << argv0 << ": " << result.err;
    EXPECT_EQ(result.out, kRunning) << argv0;
  }

  Result<std::vector<LaunchRecord>> log = ReadLaunchRecords();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 3u);
  for (const LaunchRecord& record : *log) {
    EXPECT_EQ(record.tool, "sc");
    EXPECT_EQ(record.args, (std::vector<std::string>{"query", "vantoranetworkhost"}));
    EXPECT_GT(record.pid, 0);
    EXPECT_TRUE(record.time.ends_with("Z")) << record.time;
  }
}

TEST_F(SystoolsTest, ScQueryStoppedAndAbsentServices) {
  machine_test::ProgramResult stopped = RunProgram(Sc(), {"sc", "query", "Dhcp"});
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.out,
            "\r\n"
            "SERVICE_NAME: Dhcp\r\n"
            "        TYPE               : 20  WIN32_SHARE_PROCESS\r\n"
            "        STATE              : 1  STOPPED\r\n"
            "        WIN32_EXIT_CODE    : 1077  (0x435)\r\n"
            "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
            "        CHECKPOINT         : 0x0\r\n"
            "        WAIT_HINT          : 0x0\r\n"
            "\r\n");

  for (const char* name : {"WireGuardManager", "../scm/Dhcp", "..\\Dhcp"}) {
    machine_test::ProgramResult absent = RunProgram(Sc(), {"sc", "query", name});
    EXPECT_EQ(absent.exit_code, 1060 & 0xff) << name;  // exit statuses are 8 bits here
    EXPECT_EQ(absent.out,
              "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
              "The specified service does not exist as an installed service.\r\n\r\n")
        << name;
  }
}

TEST_F(SystoolsTest, ScQcShowsTheConfiguration) {
  ASSERT_TRUE(UpdateTable(root_.path() / "scm/VantoraNetworkHost.json", [](nlohmann::json& e) {
    e["binaryPath"] = "\"C:\\Program Files\\Vantora\\vantora-core.exe\" --service";
    e["startType"] = 2;
    return OkStatus();
  }));
  machine_test::ProgramResult config = RunProgram(Sc(), {"sc", "qc", "VantoraNetworkHost"});
  EXPECT_EQ(config.exit_code, 0) << config.err;
  EXPECT_EQ(
      config.out,
      "[SC] QueryServiceConfig SUCCESS\r\n"
      "\r\n"
      "SERVICE_NAME: VantoraNetworkHost\r\n"
      "        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
      "        START_TYPE         : 2   AUTO_START\r\n"
      "        ERROR_CONTROL      : 1   NORMAL\r\n"
      "        BINARY_PATH_NAME   : \"C:\\Program Files\\Vantora\\vantora-core.exe\" --service\r\n"
      "        LOAD_ORDER_GROUP   : \r\n"
      "        TAG                : 0\r\n"
      "        DISPLAY_NAME       : Vantora Network Host\r\n"
      "        DEPENDENCIES       : \r\n"
      "        SERVICE_START_NAME : LocalSystem\r\n");
  machine_test::ProgramResult absent = RunProgram(Sc(), {"sc", "qc", "WireGuardManager"});
  EXPECT_EQ(absent.exit_code, 1060 & 0xff);
  EXPECT_EQ(absent.out,
            "[SC] OpenService FAILED 1060:\r\n\r\n"
            "The specified service does not exist as an installed service.\r\n\r\n");
}

TEST_F(SystoolsTest, ScQueryWithoutANameListsActiveServices) {
  machine_test::ProgramResult all = RunProgram(Sc(), {"sc", "query"});
  EXPECT_EQ(all.exit_code, 0);
  EXPECT_NE(
      all.out.find("SERVICE_NAME: VantoraNetworkHost\r\nDISPLAY_NAME: Vantora Network Host\r\n"),
      std::string::npos)
      << all.out;
  EXPECT_EQ(all.out.find("Dhcp"), std::string::npos);
}

TEST_F(SystoolsTest, UnknownToolsAndCommandsFail) {
  machine_test::ProgramResult usage = RunProgram(Sc(), {"sc", "start", "VantoraNetworkHost"});
  EXPECT_NE(usage.exit_code, 0);
  EXPECT_TRUE(usage.out.empty());
  machine_test::ProgramResult unknown = RunProgram(kProgram, {"vantora-systools", "format", "c:"});
  EXPECT_NE(unknown.exit_code, 0);
  EXPECT_NE(unknown.err.find("no stand-in tool named \"format\""), std::string::npos);
  // The multi-call program also answers under its own name with the tool as first argument.
  machine_test::ProgramResult direct =
      RunProgram(kProgram, {"vantora-systools", "sc", "query", "VantoraNetworkHost"});
  EXPECT_EQ(direct.out, kRunning);
}

// One command line of a tool that only answers with its exit code: what it is given after its
// name, and the code it ends with (a reason on standard error exactly when that is not 0).
struct ToolCase {
  std::vector<std::string> args;
  int exit_code;
};

void ExpectToolExits(const std::filesystem::path& tool, const std::string& name,
                     const std::vector<ToolCase>& cases) {
  for (const ToolCase& c : cases) {
    std::vector<std::string> argv = {name};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    machine_test::ProgramResult r = RunProgram(tool, argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << argv.size() << ": " << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err.empty(), c.exit_code == 0) << r.err;
  }
}

// rundll32's protocol handler takes any target with a scheme, as Windows hands it to the
// scheme's handler; the launch log keeps what it was asked to open.
TEST_F(SystoolsTest, Rundll32OpensLinksAndSettingsPagesAndRefusesTheRest) {
  const std::filesystem::path rundll32 = *SystemTool("rundll32.exe");
  const std::vector<ToolCase> cases = {
      {{"url.dll,FileProtocolHandler", "https://vantora.app/bot?start=a b"}, 0},
      {{"URL.DLL,FileProtocolHandler", "ms-settings:dateandtime"}, 0},
      {{"url.dll,FileProtocolHandler", "no scheme here"}, 1},
      {{"url.dll,FileProtocolHandler"}, 1},
      {{"shell32.dll,Control_RunDLL", "timedate.cpl"}, 1},
      {{}, 1},
  };
  ExpectToolExits(rundll32, "rundll32.exe", cases);
  Result<std::vector<LaunchRecord>> log = ReadLaunchRecords();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), cases.size());
  EXPECT_EQ(log->at(0).tool, "rundll32");
  EXPECT_EQ(log->at(0).args,
            (std::vector<std::string>{"url.dll,FileProtocolHandler", "https://vantora.app/bot?start=a b"}));
  EXPECT_EQ(log->at(1).args.back(), "ms-settings:dateandtime");
}

// explorer lies in the Windows folder, not the system one; it shows a file given after
// "/select," (as its own argument or joined to it) and refuses any other command line. The
// launch log keeps what it was asked to show.
TEST_F(SystoolsTest, ExplorerShowsASelectedFileAndRefusesTheRest) {
  const Result<std::filesystem::path> windows = KnownFolder(KnownFolderId::kWindows);
  ASSERT_TRUE(windows);
  const std::filesystem::path explorer = *windows / ExecutableName("explorer.exe");
  ASSERT_TRUE(std::filesystem::is_symlink(explorer));
  EXPECT_FALSE(std::filesystem::exists(SystemFolder() / "explorer"));
  const std::vector<ToolCase> cases = {
      {{"/select,", "/home/u/Downloads/Vantora-report 1.zip"}, 0},
      {{"/SELECT,/home/u/Downloads/r.zip"}, 0},
      {{"/select,"}, 1},
      {{"/root,", "/home/u"}, 1},
      {{}, 1},
  };
  ExpectToolExits(explorer, "explorer.exe", cases);
  Result<std::vector<LaunchRecord>> log = ReadLaunchRecords();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), cases.size());
  EXPECT_EQ(log->at(0).tool, "explorer");
  EXPECT_EQ(log->at(0).args,
            (std::vector<std::string>{"/select,", "/home/u/Downloads/Vantora-report 1.zip"}));
}

TEST(SystoolsInstallTest, RefusesARelativeOrMissingProgram) {
  machine_test::TempMachineRoot root;
  EXPECT_FALSE(InstallSystemTools("vantora-systools"));
  EXPECT_FALSE(InstallSystemTools(root.path() / "missing"));
  EXPECT_FALSE(std::filesystem::exists(root.path() / "tools/bin/sc"));
  // Installing twice replaces the links.
  ASSERT_TRUE(InstallSystemTools(kProgram));
  ASSERT_TRUE(InstallSystemTools(kProgram));
  EXPECT_EQ(std::filesystem::read_symlink(root.path() / "tools/bin/sc"), kProgram);
}


// Accounts other than root: each records its launches in a log of its own in the machine's
// shared folder of launch logs, which another account can neither feed nor redirect.
class SystoolsAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    Result<testing::Account> account = testing::EnsureTestAccount();
    ASSERT_TRUE(account) << account.error().Text();
    account_ = *account;
    ASSERT_TRUE(InstallSystemTools(kProgram));
  }

  // rundll32 opening a link, run by `account`: its exit code.
  int OpenLinkAs(const testing::Account& account) {
    const std::filesystem::path rundll32 = *SystemTool("rundll32");
    return testing::RunAs(account, [&] {
      machine_test::ProgramResult r = RunProgram(
          rundll32, {"rundll32", "url.dll,FileProtocolHandler", "https://vantora.app/"});
      if (r.exit_code != 0) std::fprintf(stderr, "rundll32: %s\n", r.err.c_str());
      return r.exit_code;
    });
  }

  std::filesystem::path OwnLog() const { return LaunchLogPathOf(account_.uid); }

  testing::ScopedMachineRoot root_;
  testing::Account account_{};
};

TEST_F(SystoolsAccountTest, AnotherAccountsLaunchIsRecordedInItsOwnLog) {
  EXPECT_EQ(OwnLog(), root_.path() / "launched" / (std::to_string(account_.uid) + ".log"));
  ASSERT_EQ(OpenLinkAs(account_), 0);
  ASSERT_EQ(OpenLinkAs(account_), 0);

  Result<std::vector<LaunchRecord>> own = ReadLaunchRecordsOf(account_.uid);
  ASSERT_TRUE(own) << own.error().Text();
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ(own->at(0).tool, "rundll32");
  EXPECT_EQ(own->at(0).args.back(), "https://vantora.app/");
  struct stat st {};
  ASSERT_EQ(::lstat(OwnLog().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account_.uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Root's own record stays the machine's, without the account's launches.
  EXPECT_EQ(LaunchLogPathOf(0), root_.path() / "tools/launched.log");
  Result<std::vector<LaunchRecord>> roots = ReadLaunchRecords();
  ASSERT_TRUE(roots);
  EXPECT_TRUE(roots->empty());
}

// A third account gets to the account's log name first: a file of its own with a forged record,
// or a link to a file of the account's. The account's tool refuses to write through either, and
// root refuses to read the forged record as the account's.
TEST_F(SystoolsAccountTest, APlantedLogIsRefusedAndNothingIsWrittenThroughIt) {
  const testing::Account nobody{65534, 65534};
  const std::string forged =
      R"({"time":"2026-01-01T00:00:00Z","tool":"sc","args":["stop","VantoraNetworkHost"],"pid":1})"
      "\n";
  const std::filesystem::path target = root_.path() / "elsewhere.log";
  const std::filesystem::path log = OwnLog();

  struct Case {
    const char* name;
    std::function<int()> plant;
  };
  const std::vector<Case> cases = {
      {"another account's file",
       [&] {
         const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         if (fd < 0) return 1;
         const bool written = ::write(fd, forged.data(), forged.size()) ==
                              static_cast<ssize_t>(forged.size());
         ::close(fd);
         return written ? 0 : 2;
       }},
      {"a link", [&] { return ::symlink(target.c_str(), log.c_str()) == 0 ? 0 : 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    fs::TestTempDir::Write(target, "");
    ASSERT_EQ(::chown(target.c_str(), account_.uid, account_.gid), 0);
    ASSERT_EQ(testing::RunAs(nobody, c.plant), 0);

    EXPECT_EQ(OpenLinkAs(account_), 1);
    EXPECT_EQ(fs::TestTempDir::Read(target), "");
    Result<std::vector<LaunchRecord>> read = ReadLaunchRecordsOf(account_.uid);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().HasWinCode(5)) << read.error().Text();
  }
}

}  // namespace
}  // namespace vantora::platform
