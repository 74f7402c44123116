/*
 * Tests folder lookup, per-user and temporary folders, executable names, system tools, environment
 * expansion and machine names. Tests that depend on environment variables first install a
 * ScopedEnv, which clears the variables it knows, sets the test's own and puts the old ones back
 * at the end. Tests whose expected paths lie under the machine root create a temporary one and
 * compare against its path. The environment belongs to the whole process, so these tests must not
 * run at the same time on several threads.
 */
#include "client/runtime/platform/folders/known_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::platform {
namespace {

// Sets exactly the given variables among those the known folders read, for one test.
class ScopedEnv {
 public:
  // Everything in kNames is saved and cleared before the new values are set. A variable missing
  // from kNames would be set here but neither cleared nor restored later, so add any new one to
  // that list.
  explicit ScopedEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) {
      if (const char* v = ::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Clearing first matters: a variable that was unset before the test has no saved entry and must
  // end up unset again.
  ~ScopedEnv() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // Both ProgramData and PROGRAMDATA are listed because unsetenv is case-sensitive while the
  // lookup under test is not; a leftover of either spelling would change the result.
  static constexpr const char* kNames[] = {
      "ProgramData",     "PROGRAMDATA",   "ProgramFiles",     "TMP",          "TEMP",
      "TMPDIR",          "APPDATA",       "LOCALAPPDATA",     "USERPROFILE",  "HOME",
      "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOWNLOAD_DIR", "COMPUTERNAME", "Custom",
      "custom_var"};
  // Holds only variables that existed; one that was set but empty is kept as an empty string.
  std::map<std::string, std::string> saved_;
};

// A failed lookup is reported under the folder's name and gives an empty string, which no caller
// here expects.
std::string Folder(KnownFolderId id) {
  Result<std::filesystem::path> path = KnownFolder(id);
  EXPECT_TRUE(path) << KnownFolderName(id);
  return path ? path->native() : "";
}

TEST(KnownFoldersTest, DefaultsAndOverrides) {
  machine_test::TempMachineRoot root;
  struct Case {
    KnownFolderId id;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::string home = "/home/tester";
  // Neighbouring cases pin down the order of the variables: TMP=/t1 with TEMP=/t2 gives /t1, and
  // TEMP=/t2 with TMPDIR=/scratch gives /t2. Relative values such as ProgramData=Vantora must be
  // ignored, which gives /var/lib.
  const Case cases[] = {
      {KnownFolderId::kProgramData, {{"HOME", home}}, "/var/lib"},
      {KnownFolderId::kProgramData, {{"ProgramData", "/data/pd"}}, "/data/pd"},
      {KnownFolderId::kProgramData, {{"PROGRAMDATA", "/data/upper"}}, "/data/upper"},
      {KnownFolderId::kProgramData, {{"ProgramData", "Vantora"}}, "/var/lib"},
      {KnownFolderId::kProgramFiles, {}, "/opt"},
      {KnownFolderId::kTemp, {}, "/tmp"},
      {KnownFolderId::kTemp, {{"TMPDIR", "/scratch"}}, "/scratch"},
      {KnownFolderId::kTemp, {{"TEMP", "/t2"}, {"TMPDIR", "/scratch"}}, "/t2"},
      {KnownFolderId::kTemp, {{"TMP", "/t1"}, {"TEMP", "/t2"}}, "/t1"},
      {KnownFolderId::kTemp, {{"TMP", "relative"}}, "/tmp"},
      {KnownFolderId::kRoamingAppData, {{"HOME", home}}, home + "/.config"},
      {KnownFolderId::kRoamingAppData, {{"HOME", home}, {"XDG_CONFIG_HOME", "/xdg/c"}}, "/xdg/c"},
      {KnownFolderId::kRoamingAppData,
       {{"HOME", home}, {"XDG_CONFIG_HOME", "c"}},
       home + "/.config"},
      {KnownFolderId::kRoamingAppData,
       {{"APPDATA", "/win/roaming"}, {"XDG_CONFIG_HOME", "/xdg/c"}},
       "/win/roaming"},
      {KnownFolderId::kLocalAppData, {{"HOME", home}}, home + "/.local/share"},
      {KnownFolderId::kLocalAppData, {{"HOME", home}, {"XDG_DATA_HOME", "/xdg/d"}}, "/xdg/d"},
      {KnownFolderId::kLocalAppData, {{"LOCALAPPDATA", "/win/local"}}, "/win/local"},
      {KnownFolderId::kUserProfile, {{"HOME", home}}, home},
      {KnownFolderId::kUserProfile,
       {{"USERPROFILE", "/profiles/u"}, {"HOME", home}},
       "/profiles/u"},
      {KnownFolderId::kDownloads, {{"HOME", home}}, home + "/Downloads"},
      {KnownFolderId::kDownloads, {{"HOME", home}, {"XDG_DOWNLOAD_DIR", "/dl"}}, "/dl"},
      {KnownFolderId::kWindows, {}, root.path().native() + "/tools"},
      {KnownFolderId::kSystem32, {}, root.path().native() + "/tools/bin"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no variable leaks from one case into the next.
    ScopedEnv env(c.env);
    EXPECT_EQ(Folder(c.id), c.want) << KnownFolderName(c.id) << " with " << c.env.size() << " vars";
  }
}

// Without HOME the account's home folder is used: never a path relative to the current folder.
TEST(KnownFoldersTest, UnsetHomeStaysAbsolute) {
  ScopedEnv env({});
  for (KnownFolderId id : {KnownFolderId::kRoamingAppData, KnownFolderId::kLocalAppData,
                           KnownFolderId::kUserProfile, KnownFolderId::kDownloads}) {
    Result<std::filesystem::path> path = KnownFolder(id);
    // Whether the account has a home folder depends on the machine running the test, so either an
    // absolute path or code 2, file not found, is accepted.
    if (path) {
      EXPECT_TRUE(path->is_absolute()) << KnownFolderName(id) << ": " << path->native();
    } else {
      EXPECT_EQ(path.error().WinCode(), 2u);
    }
  }
}

TEST(KnownFoldersTest, DownloadsFromUserDirs) {
  machine_test::TempMachineRoot home;
  // XDG_CONFIG_HOME is cleared by this as well, so the lookup reads user-dirs.dirs from .config
  // under this home folder.
  ScopedEnv env({{"HOME", home.path().native()}});
  std::filesystem::create_directories(home.path() / ".config");
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // the lookup reads it. The comment and desktop lines must be skipped, and the non-ASCII name
  // must come through byte for byte.
  std::ofstream(home.path() / ".config/user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      << "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";
  EXPECT_EQ(Folder(KnownFolderId::kDownloads), (home.path() / "Загрузки").native());
}

TEST(UserFoldersTest, TheEnvironmentsApplicationDataFoldersComeFirst) {
  const std::string home = "/home/tester";
  // When LOCALAPPDATA is set, kLocalAppData resolves to that same folder, so ~/.local/share is not
  // expected in the list. The trailing slash in "/win/local/" must be gone, as paths with and
  // without it compare unequal.
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::filesystem::path> want;
  } cases[] = {
      {{{"HOME", home}}, {home + "/.local/share"}},
      {{{"HOME", home}, {"XDG_DATA_HOME", "/xdg/d"}}, {"/xdg/d"}},
      {{{"HOME", home}, {"APPDATA", "/win/roaming"}}, {"/win/roaming", home + "/.local/share"}},
      {{{"HOME", home}, {"LOCALAPPDATA", "/win/local/"}, {"APPDATA", "/win/roaming"}},
       {"/win/local", "/win/roaming"}},
      // Relative and empty values name nothing; a folder is listed once.
      {{{"HOME", home}, {"LOCALAPPDATA", "local"}, {"APPDATA", ""}}, {home + "/.local/share"}},
      {{{"HOME", home}, {"APPDATA", home + "/.local/share"}}, {home + "/.local/share"}},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    EXPECT_EQ(UserAppDataFolders(), c.want) << c.env.size() << " vars";
  }
}

TEST(UserFoldersTest, TheFolderInADataFolderIsTheAccountsAlone) {
  fs::TestTempDir dir;
  const std::filesystem::path base = dir / "data";
  // Neither folder exists yet, so this call has to make both.
  Result<std::filesystem::path> folder = UserFolderIn(base, "Vantora");
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_EQ(*folder, base / "Vantora");
  EXPECT_EQ(std::filesystem::status(*folder).permissions(), std::filesystem::perms::owner_all);
  // A data folder the account had before keeps its readers.
  const std::filesystem::path shared = dir / "shared";
  std::filesystem::create_directory(shared);
  // Set explicitly because the mode of a newly created folder depends on the umask.
  std::filesystem::permissions(shared, std::filesystem::perms(0755));
  ASSERT_TRUE(UserFolderIn(shared, "Vantora"));
  EXPECT_EQ(std::filesystem::status(shared).permissions(), std::filesystem::perms(0755));
  // A link where the folder should be is never followed.
  std::filesystem::create_directory_symlink(dir / "data", shared / "Linked");
  EXPECT_FALSE(UserFolderIn(shared, "Linked"));
  for (std::string_view name : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(UserFolderIn(base, name).error().WinCode(), 87u) << name;
  }
}

TEST(TempFoldersTest, EachIsNewAndTheAccountsAlone) {
  fs::TestTempDir dir;
  // TMP is the first variable tried for kTemp, so both folders land in the test's own folder.
  ScopedEnv env({{"TMP", dir.path().string()}});
  // The prefix is the same twice, so only the random characters can tell the two folders apart.
  Result<std::filesystem::path> a = CreateUniqueTempFolder("vantora-probe-");
  Result<std::filesystem::path> b = CreateUniqueTempFolder("vantora-probe-");
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_NE(*a, *b);
  for (const std::filesystem::path& folder : {*a, *b}) {
    EXPECT_EQ(folder.parent_path(), dir.path());
    EXPECT_TRUE(folder.filename().string().starts_with("vantora-probe-")) << folder;
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
  for (std::string_view prefix : {"", ".", "..", "a/b"}) {
    Result<std::filesystem::path> bad = CreateUniqueTempFolder(prefix);
    // Stops the test here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(bad) << prefix;
    EXPECT_EQ(bad.error().WinCode(), 87u) << prefix;
  }
}

TEST(ExecutableNamesTest, DropExeAndCompareIgnoringCase) {
  struct Case {
    std::string_view base;
    std::string_view want;
  };
  // Capitals survive: "Vantora-Core.EXE" loses only its suffix, and ignoring case is left to
  // SameExecutableName. An ".exe" in the middle of a name stays.
  const Case cases[] = {
      {"vantora-core", "vantora-core"},
      {"vantora-core.exe", "vantora-core"},
      {"Vantora-Core.EXE", "Vantora-Core"},
      {"engines\\xray.exe", "engines/xray"},
      {"engines/xray", "engines/xray"},
      {"archive.exe.zip", "archive.exe.zip"},
      {".exe", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExecutableName(c.base), c.want) << c.base;
  EXPECT_TRUE(SameExecutableName("VANTORA_CLIENT.EXE", "vantora_client"));
  EXPECT_TRUE(SameExecutableName("engines\\Xray.exe", "engines/xray"));
  EXPECT_FALSE(SameExecutableName("vantora-core", "vantora-guard"));
}

TEST(SystemToolTest, ToolsComeFromTheSystemFolderOnly) {
  machine_test::TempMachineRoot root;
  EXPECT_EQ(SystemFolder(), root.path() / "tools/bin");
  EXPECT_EQ(*SystemTool("sc.exe"), root.path() / "tools/bin/sc");
  EXPECT_EQ(*SystemTool("NETSH"), root.path() / "tools/bin/netsh");
  // "/bin/sh" matters most here: joining an absolute path to the system folder would discard the
  // folder altogether.
  for (std::string_view bad : {"", "..", "..\\cmd.exe", "/bin/sh", "sub/tool"}) {
    Result<std::filesystem::path> tool = SystemTool(bad);
    ASSERT_FALSE(tool) << bad;
    EXPECT_EQ(tool.error().WinCode(), 87u);
  }
}

TEST(SelfPathTest, ExecutableAndInstallFolder) {
  Result<std::filesystem::path> self = SelfExecutablePath();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->is_absolute());
  // This is the test program's own file name, so renaming the binary means changing it here too.
  EXPECT_EQ(self->filename(), "vantora_folders_test");
  EXPECT_EQ(*InstallDir(), self->parent_path());
}

TEST(EnvironmentTest, ExpandAsWindowsDoes) {
  machine_test::TempMachineRoot root;
  ScopedEnv env({{"USERPROFILE", "/home/u"}, {"Custom", "x"}});
  EXPECT_EQ(ExpandEnvironmentStrings("%USERPROFILE%\\Downloads"), "/home/u\\Downloads");
  EXPECT_EQ(ExpandEnvironmentStrings("%userprofile%"), "/home/u");  // names ignore case
  // %CUSTOM% matches Custom and gives x. %Unset% stays, and its closing '%' is tried as the next
  // opener: the names then read are "-", an empty one and "-50", none of them set, so the rest
  // comes back as written.
  EXPECT_EQ(ExpandEnvironmentStrings("%CUSTOM%-%Unset%-%%-50%"), "x-%Unset%-%%-50%");
  // ScopedEnv has cleared ProgramData, so the value comes from the known folder's default.
  EXPECT_EQ(ExpandEnvironmentStrings("%ProgramData%\\Vantora"), "/var/lib\\Vantora");
  EXPECT_EQ(ExpandEnvironmentStrings("%SystemRoot%"), (root.path() / "tools").native());
  EXPECT_EQ(ExpandEnvironmentStrings("%COMPUTERNAME%"), ComputerName());
  EXPECT_EQ(ExpandEnvironmentStrings("100%"), "100%");
}

TEST(MachineNamesTest, ComputerNameIsTheUpperCaseNetBiosName) {
  const std::string name = ComputerName();
  ASSERT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
  EXPECT_EQ(name.find('.'), std::string::npos);
  for (char c : name) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << name;
  // Both names come from the same lookup and share its "localhost" fallback, so the comparison
  // also holds where the host name cannot be read.
  std::string host = PhysicalDnsHostName();
  for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // substr stops at the end of a shorter name, so only names over 15 bytes are cut.
  EXPECT_EQ(host.substr(0, 15), name);
}

}  // namespace
}  // namespace vantora::platform
