#include "client/runtime/platform/registry/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/registry/machine_guid.h"
#include "client/runtime/platform/registry/reg_patch.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::platform {
namespace {

using nlohmann::json;

std::optional<uint32_t> Code(const Error& e) { return e.WinCode(); }

class RegistryTest : public ::testing::Test {
 protected:
  RegKey Create(Hive hive, std::string_view path) {
    Result<RegCreated> created = CreateKey(hive, path);
    EXPECT_TRUE(created) << created.error().Text();
    return created ? std::move(created->key) : RegKey();
  }

  std::vector<std::string> Subkeys(const RegKey& key) {
    std::vector<std::string> names;
    for (uint32_t i = 0;; ++i) {
      Result<std::string> name = EnumSubkey(key, i);
      if (!name) {
        EXPECT_EQ(Code(name.error()), win::kErrorNoMoreItems) << name.error().Text();
        return names;
      }
      names.push_back(*name);
    }
  }

  machine_test::TempMachineRoot root_;
};

TEST_F(RegistryTest, TypedValuesRoundTripWithCaseInsensitiveNames) {
  RegKey key = Create(Hive::kLocalMachine, "SOFTWARE\\Vantora");
  const std::vector<std::pair<std::string, RegValue>> values = {
      {"Greeting", RegValue::Sz("Привет, мир")},
      {"Path", RegValue::ExpandSz("%ProgramData%\\Vantora")},
      {"Count", RegValue::Dword(0xdeadbeef)},
      {"Big", RegValue::Qword(0x0123456789abcdefULL)},
      {"Blob", RegValue::Binary({0, 1, 2, 255})},
      {"Servers", RegValue::MultiSz({"1.1.1.1", "", "8.8.8.8"})},
      {"", RegValue::Sz("default value")},
  };
  for (const auto& [name, value] : values) ASSERT_TRUE(SetValue(key, name, value)) << name;

  Result<RegKey> reopened = OpenKey(Hive::kLocalMachine, "software\\VANTORA");
  ASSERT_TRUE(reopened) << reopened.error().Text();
  for (const auto& [name, value] : values) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Result<RegValue> got = QueryValue(*reopened, upper);
    ASSERT_TRUE(got) << name << ": " << got.error().Text();
    EXPECT_EQ(*got, value) << name;
  }
  EXPECT_EQ(*QueryValue(*reopened, "greeting")->AsString(), "Привет, мир");
  EXPECT_EQ(*QueryValue(*reopened, "count")->AsDword(), 0xdeadbeefu);
  // A REG_MULTI_SZ ends at its first empty string, as Windows readers do.
  EXPECT_EQ(*QueryValue(*reopened, "servers")->AsMultiSz(), std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(Code(QueryValue(*reopened, "count")->AsString().error()), 1630u);

  // The value file is the type as 4 little-endian bytes, then the data.
  Result<std::string> file =
      ReadMachineFile(root_.path() / "registry/HKLM/SOFTWARE/Vantora/@Count");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, std::string("\x04\0\0\0\xef\xbe\xad\xde", 8));

  // Setting a name in another case replaces the value and keeps the stored case.
  ASSERT_TRUE(SetValue(key, "GREETING", RegValue::Sz("hi")));
  Result<RegEnumValue> first = EnumValue(key, 4);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "Greeting");
  EXPECT_EQ(*first->value.AsString(), "hi");
  EXPECT_EQ(QueryInfoKey(key)->values, values.size());
}

// Key folders and value files whose names differ only in case, planted side by side (the
// registry itself never makes both): a lookup in the case of one of them meets that one; in any
// other case, the first in case-insensitive order, the one that sorts first by its bytes.
TEST_F(RegistryTest, NamesEqualButForCaseMeetTheFirstInOrder) {
  RegKey key = Create(Hive::kLocalMachine, "SOFTWARE\\Planted");
  const std::filesystem::path folder = root_.path() / "registry/HKLM/SOFTWARE/Planted";
  for (const char* name : {"rules", "RULES", "Rules"}) {
    ASSERT_TRUE(std::filesystem::create_directory(folder / name)) << name;
  }
  for (const char* name : {"@level", "@LEVEL"}) {
    ASSERT_TRUE(WriteMachineFile(folder / name, std::string("\x04\0\0\0\x01\0\0\0", 8)));
  }
  EXPECT_EQ(Subkeys(key), (std::vector<std::string>{"RULES", "Rules", "rules"}));
  for (const auto& [asked, met] : std::vector<std::pair<std::string, std::string>>{
           {"RuLeS", "RULES"}, {"rULES", "RULES"}, {"rules", "rules"}, {"Rules", "Rules"}}) {
    Result<RegKey> opened = OpenKey(key, asked);
    ASSERT_TRUE(opened) << asked << ": " << opened.error().Text();
    EXPECT_EQ(opened->PathText(), "HKLM\\SOFTWARE\\Planted\\" + met) << asked;
  }
  Result<RegEnumValue> first = EnumValue(key, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "LEVEL");
  ASSERT_TRUE(SetValue(key, "Level", RegValue::Dword(2)));
  EXPECT_EQ(QueryValue(key, "lEVEL")->AsDword().value_or(0), 2u);
  EXPECT_EQ(QueryValue(key, "level")->AsDword().value_or(0), 1u);
  Result<std::string> stored = ReadMachineFile(folder / "@LEVEL");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::string("\x04\0\0\0\x02\0\0\0", 8));
}

TEST_F(RegistryTest, AbsentAndDeniedAreDistinct) {
  RegKey key = Create(Hive::kLocalMachine, "SOFTWARE\\Vantora");
  ASSERT_TRUE(SetValue(key, "Name", RegValue::Sz("x")));

  EXPECT_EQ(Code(OpenKey(Hive::kLocalMachine, "SOFTWARE\\Missing").error()), 2u);
  EXPECT_EQ(Code(QueryValue(key, "Missing").error()), 2u);
  EXPECT_EQ(Code(DeleteValue(key, "Missing").error()), 2u);

  // A handle opened for reading cannot write.
  Result<RegKey> read_only = OpenKey(Hive::kLocalMachine, "SOFTWARE\\Vantora");
  ASSERT_TRUE(read_only);
  EXPECT_EQ(Code(SetValue(*read_only, "Name", RegValue::Sz("y")).error()), 5u);
  Result<RegKey> query_only =
      OpenKey(Hive::kLocalMachine, "SOFTWARE\\Vantora", {.access = kKeyQueryValue});
  EXPECT_EQ(Code(EnumSubkey(*query_only, 0).error()), 5u);

  // A denied key (injected) stays denied while its neighbours open.
  FaultRule deny = FailRule("registry.open_key", 5, 1, 0);
  deny.match = "SOFTWARE\\Vantora";
  ASSERT_TRUE(AddFaultRule(deny));
  EXPECT_EQ(Code(OpenKey(Hive::kLocalMachine, "SOFTWARE\\Vantora").error()), 5u);
  EXPECT_EQ(Code(OpenKey(Hive::kLocalMachine, "SOFTWARE\\Missing").error()), 2u);
  EXPECT_TRUE(OpenKey(Hive::kLocalMachine, "SOFTWARE"));
}

// Another account may read the machine's keys but not write them, and still tells absent keys
// from denied ones.
TEST_F(RegistryTest, FolderPermissionsDenyOtherAccounts) {
  VANTORA_REQUIRE_ROOT();
  Create(Hive::kLocalMachine, "SOFTWARE\\Vantora");
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(65534) != 0) ::_exit(10);
    if (!OpenKey(Hive::kLocalMachine, "SOFTWARE\\Vantora")) ::_exit(11);
    Result<RegKey> write = OpenKey(Hive::kLocalMachine, "SOFTWARE\\Vantora", {.access = kKeyWrite});
    if (write || write.error().WinCode() != 5u) ::_exit(12);
    Result<RegKey> missing = OpenKey(Hive::kLocalMachine, "SOFTWARE\\Missing");
    if (missing || missing.error().WinCode() != 2u) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The service (root) prepares a user's hive; the user's own processes then write in it.
TEST_F(RegistryTest, UsersWriteTheirOwnHive) {
  VANTORA_REQUIRE_ROOT();
  constexpr uid_t kNobody = 65534;
  const std::string sid = SidForUid(kNobody).ToString();
  RegKey prepared = Create(Hive::kUsers, sid + "\\Software\\Vantora");
  ASSERT_TRUE(SetValue(prepared, "AutostartConfigured", RegValue::Dword(0)));
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(kNobody) != 0) ::_exit(10);
    Result<RegKey> key =
        OpenKey(Hive::kCurrentUser, "Software\\Vantora", {.access = kKeyAllAccess});
    if (!key) ::_exit(11);
    if (!SetValue(*key, "AutostartConfigured", RegValue::Dword(1))) ::_exit(12);
    if (!CreateKey(Hive::kCurrentUser, "Software\\Vantora\\Window")) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*QueryValue(prepared, "AutostartConfigured")->AsDword(), 1u);
}

// A user's hive as root prepared it, with the user (the test's second account) able to plant
// what it likes in it, and a folder only root may use as the bait.
class UserHiveTest : public RegistryTest {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    Result<testing::Account> account = testing::EnsureTestAccount();
    ASSERT_TRUE(account) << account.error().Text();
    user_ = *account;
    sid_ = SidForUid(user_.uid).ToString();
    prepared_ = Create(Hive::kUsers, sid_ + "\\Software\\Vantora");
    hive_ = root_.path() / "registry/HKU" / sid_;
    secret_ = root_.path() / "secret";
    ASSERT_EQ(::mkdir(secret_.c_str(), 0700), 0);
  }

  // Runs `plant` as the user; true when it succeeded.
  bool AsUser(const std::function<bool()>& plant) {
    return testing::RunAs(user_, [&] { return plant() ? 0 : 1; }) == 0;
  }

  // The bait is still root's, unchanged and empty.
  void ExpectSecretUntouched() {
    struct stat st {};
    ASSERT_EQ(::lstat(secret_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(secret_)) << "written through the link";
  }

  testing::Account user_{};
  std::string sid_;
  RegKey prepared_;
  std::filesystem::path hive_;
  std::filesystem::path secret_;
};

// Root's writes under a user's hive never follow a link the user put there: neither a key made
// below a linked key, nor a value set in a key whose folder became a link, nor a key made over a
// link. Folders root makes there still go to the user.
TEST_F(UserHiveTest, RootNeverFollowsALinkPlantedInTheHive) {
  ASSERT_TRUE(AsUser(
      [&] { return ::symlink(secret_.c_str(), (hive_ / "Software/Planted").c_str()) == 0; }));
  EXPECT_FALSE(CreateKey(Hive::kUsers, sid_ + "\\Software\\Planted\\Sub"));
  EXPECT_FALSE(CreateKey(Hive::kUsers, sid_ + "\\Software\\Planted"));
  ExpectSecretUntouched();

  // The key root holds open is swapped for a link to the bait.
  ASSERT_TRUE(AsUser([&] {
    const std::filesystem::path key = hive_ / "Software/Vantora";
    return ::rename(key.c_str(), (hive_ / "Software/Moved").c_str()) == 0 &&
           ::symlink(secret_.c_str(), key.c_str()) == 0;
  }));
  EXPECT_FALSE(SetValue(prepared_, "AutostartConfigured", RegValue::Dword(1)));
  EXPECT_FALSE(CreateKey(prepared_, "Window"));
  ExpectSecretUntouched();

  // An honest key made by root below the user's own folders belongs to the user.
  ASSERT_TRUE(CreateKey(Hive::kUsers, sid_ + "\\Software\\Moved\\Window"));
  struct stat st {};
  ASSERT_EQ(::lstat((hive_ / "Software/Moved/Window").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_.uid);
}

// The hive's lock belongs to its user; a FIFO in its place or a user holding it makes root's
// write fail by its deadline instead of hanging.
TEST_F(UserHiveTest, PlantedOrHeldHiveLockEndsRootsWriteAtItsDeadline) {
  ASSERT_TRUE(SetValue(prepared_, "AutostartConfigured", RegValue::Dword(0)));
  const std::filesystem::path lock = hive_ / ".hive.lock";
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_.uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(
      AsUser([&] { return ::unlink(lock.c_str()) == 0 && ::mkfifo(lock.c_str(), 0666) == 0; }));
  const int rc = testing::RunWithin(std::chrono::seconds(20), [&] {
    Status s = SetValue(prepared_, "AutostartConfigured", RegValue::Dword(1));
    return !s && s.error().HasWinCode(win::kErrorAccessDenied) ? 0 : 1;
  });
  EXPECT_EQ(rc, 0) << "a FIFO as the hive's lock";
  ASSERT_EQ(::unlink(lock.c_str()), 0);

  testing::HeldAs holder(user_, [&] {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(holder.Ready());
  ScopedContext bounded = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  Status held = SetValue(bounded.ctx, prepared_, "AutostartConfigured", RegValue::Dword(1));
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(kContextDeadlineExceeded)) << held.error().Text();
  EXPECT_EQ(holder.Release(), 0);
  EXPECT_TRUE(SetValue(prepared_, "AutostartConfigured", RegValue::Dword(1)));
  EXPECT_EQ(*QueryValue(prepared_, "AutostartConfigured")->AsDword(), 1u);
}

// The machine's hive lock is root's alone: another account cannot even open it to hold it.
TEST_F(UserHiveTest, MachineHiveLockIsRootsAlone) {
  Create(Hive::kLocalMachine, "SOFTWARE\\Vantora");
  const std::filesystem::path lock = root_.path() / "registry/HKLM.lock";
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(AsUser([&] { return ::open(lock.c_str(), O_RDONLY | O_CLOEXEC) < 0; }));
}

// What another account (nobody) gets of a user's hive, on disk and through the port: each
// attempt that succeeded, by name.
std::vector<std::string> WhatAnotherAccountReads(const std::filesystem::path& hive,
                                                 const std::string& sid) {
  struct Attempt {
    const char* name;
    std::function<bool()> reads;
  };
  const std::vector<Attempt> attempts = {
      {"lists the hive's folder",
       [&] {
         DIR* dir = ::opendir(hive.c_str());
         if (dir != nullptr) ::closedir(dir);
         return dir != nullptr;
       }},
      {"lists a key's folder",
       [&] {
         DIR* dir = ::opendir((hive / "Software/Vantora").c_str());
         if (dir != nullptr) ::closedir(dir);
         return dir != nullptr;
       }},
      {"reads a value's file",
       [&] {
         const int fd =
             ::open((hive / "Software/Vantora/@AutostartConfigured").c_str(), O_RDONLY | O_CLOEXEC);
         if (fd >= 0) ::close(fd);
         return fd >= 0;
       }},
      {"opens the key through the port",
       [&] {
         Result<RegKey> key = OpenKey(Hive::kUsers, sid + "\\Software\\Vantora");
         return key || key.error().WinCode() != win::kErrorAccessDenied;
       }},
  };
  std::vector<std::string> read;
  for (const Attempt& attempt : attempts) {
    const int rc = testing::RunAs({65534, 65534}, [&] { return attempt.reads() ? 0 : 1; });
    if (rc != 1) read.push_back(attempt.name + std::string(rc == 0 ? "" : " (the child failed)"));
  }
  return read;
}

// The DWORD value `name` of the key `path` of the calling process's own hive is `want`.
bool OwnDwordIs(std::string_view path, std::string_view name, uint32_t want) {
  Result<RegKey> key = OpenKey(Hive::kCurrentUser, path);
  if (!key) return false;
  Result<RegValue> value = QueryValue(*key, name);
  if (!value) return false;
  Result<uint32_t> dword = value->AsDword();
  return dword && *dword == want;
}

// The hive's folder and everything below it, links not followed.
std::vector<std::filesystem::path> HiveEntries(const std::filesystem::path& hive) {
  std::vector<std::filesystem::path> entries = {hive};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(hive)) {
    entries.push_back(entry.path());
  }
  return entries;
}

// Every folder and file of the hive is its user's, and nobody else's to read or search.
void ExpectPrivateTo(const std::filesystem::path& hive, uid_t user) {
  for (const std::filesystem::path& entry : HiveEntries(hive)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0) << entry;
    EXPECT_TRUE(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) << entry;
    EXPECT_EQ(st.st_uid, user) << entry;
    EXPECT_EQ(st.st_mode & 077, 0u) << entry << " mode " << std::oct << (st.st_mode & 07777);
  }
}

// Windows keeps a user's hive from other users. Whoever writes there (root preparing it, the user
// itself through HKCU), its folders and files are the user's and closed to every other account,
// on disk as through the port; the user reads and writes all of it.
TEST_F(UserHiveTest, AUsersHiveIsItsOwnAndTheSystemsOnly) {
  ASSERT_TRUE(SetValue(prepared_, "AutostartConfigured", RegValue::Dword(0)));
  ASSERT_TRUE(AsUser([&] {
    Result<RegKey> own =
        OpenKey(Hive::kCurrentUser, "Software\\Vantora", {.access = kKeyAllAccess});
    if (!own || !SetValue(*own, "Theme", RegValue::Sz("dark"))) return false;
    if (!OwnDwordIs("Software\\Vantora", "AutostartConfigured", 0)) return false;
    Result<RegCreated> window = CreateKey(Hive::kCurrentUser, "Software\\Vantora\\Window");
    return window && SetValue(window->key, "Placement", RegValue::Dword(3)) &&
           CreateLinkKey(*own, "Current", "HKU\\" + sid_ + "\\Software\\Vantora\\Window");
  }));
  ASSERT_TRUE(CreateKey(Hive::kUsers, sid_ + "\\Software\\Vantora\\Updates"));
  ASSERT_TRUE(SetValue(prepared_, "AutostartConfigured", RegValue::Dword(1)));

  ExpectPrivateTo(hive_, user_.uid);
  EXPECT_EQ(WhatAnotherAccountReads(hive_, sid_), std::vector<std::string>{});
  EXPECT_TRUE(AsUser([&] {
    return OwnDwordIs("Software\\Vantora\\Current", "Placement", 3) &&
           OwnDwordIs("Software\\Vantora", "AutostartConfigured", 1);
  }));
}

// A hive an earlier version left open to every account (folders 0755, value files 0644) is closed
// again when the user signs in (`make run` seeds HKU\<sid> with the machine tool, as root): the
// hive's own folder is closed by its handle, and a link the user planted in the hive is never
// followed on the way.
TEST_F(UserHiveTest, AHiveLeftOpenIsClosedToOtherAccountsAtSignIn) {
  ASSERT_TRUE(SetValue(prepared_, "AutostartConfigured", RegValue::Dword(0)));
  for (const std::filesystem::path& entry : HiveEntries(hive_)) {
    ::chmod(entry.c_str(), std::filesystem::is_directory(entry) ? 0755 : 0644);
  }
  ASSERT_EQ(::chmod(secret_.c_str(), 0755), 0);
  ASSERT_TRUE(AsUser([&] { return ::symlink(secret_.c_str(), (hive_ / "Planted").c_str()) == 0; }));
  ASSERT_NE(WhatAnotherAccountReads(hive_, sid_), std::vector<std::string>{})
      << "the hive was not open to begin with";

  auto sign_in = [&](const std::string& key) {
    const std::filesystem::path seed = root_.path() / "seed.json";
    std::ofstream(seed) << json{{"HKU\\" + key, json::object()}}.dump();
    return machine_test::RunProgram(VANTORA_MACHINE_TOOL,
                                    {"vantora-machine", "reg", "seed", seed.string()});
  };
  machine_test::ProgramResult signed_in = sign_in(sid_);
  ASSERT_EQ(signed_in.exit_code, 0) << signed_in.err;
  EXPECT_NE(sign_in(sid_ + "\\Planted\\Key").exit_code, 0);

  EXPECT_EQ(WhatAnotherAccountReads(hive_, sid_), std::vector<std::string>{});
  struct stat st {};
  ASSERT_EQ(::lstat(hive_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_.uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The bait behind the link: still root's, as it was, and empty.
  ASSERT_EQ(::lstat(secret_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(secret_));
  // The user goes on writing its own hive.
  EXPECT_TRUE(AsUser([&] {
    Result<RegKey> own =
        OpenKey(Hive::kCurrentUser, "Software\\Vantora", {.access = kKeyAllAccess});
    return own && SetValue(*own, "AutostartConfigured", RegValue::Dword(1));
  }));
  EXPECT_EQ(*QueryValue(prepared_, "AutostartConfigured")->AsDword(), 1u);
}

TEST_F(RegistryTest, EnumerationAndKeyInfo) {
  RegKey key = Create(Hive::kLocalMachine, "SYSTEM\\Interfaces");
  for (const char* name : {"{B-guid}", "{a-guid}", "Ключ"})
    Create(Hive::kLocalMachine, std::string("SYSTEM\\Interfaces\\") + name);
  EXPECT_EQ(Subkeys(key), (std::vector<std::string>{"{a-guid}", "{B-guid}", "Ключ"}));

  ASSERT_TRUE(SetValue(key, "NameServer", RegValue::Sz("1.1.1.1,8.8.8.8")));
  ASSERT_TRUE(SetValue(key, "Имя", RegValue::Dword(1)));
  EXPECT_EQ(EnumValue(key, 0)->name, "NameServer");
  EXPECT_EQ(EnumValue(key, 1)->name, "Имя");
  EXPECT_EQ(Code(EnumValue(key, 2).error()), win::kErrorNoMoreItems);

  Result<RegKeyInfo> info = QueryInfoKey(key);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->subkeys, 3u);
  EXPECT_EQ(info->max_subkey_len, 8u);  // "{B-guid}"
  EXPECT_EQ(info->values, 2u);
  EXPECT_EQ(info->max_value_name_len, 10u);
  EXPECT_EQ(info->max_value_len, 32u);  // 15 characters and the terminator, UTF-16
  EXPECT_GT(info->last_write.time_since_epoch().count(), 0);
}

// A key added or removed during a walk shows in the next step of the walk.
TEST_F(RegistryTest, WalkSeesChangesMadeDuringIt) {
  RegKey key = Create(Hive::kLocalMachine, "SOFTWARE\\Policies");
  Create(Hive::kLocalMachine, "SOFTWARE\\Policies\\A");
  Create(Hive::kLocalMachine, "SOFTWARE\\Policies\\C");
  ASSERT_TRUE(AddFaultRule(
      MutateRule("registry.enum_subkey", 2, R"({"create_key": "HKLM\\SOFTWARE\\Policies\\B"})")));
  ASSERT_TRUE(AddFaultRule(
      MutateRule("registry.enum_subkey", 3, R"({"delete_key": "HKLM\\SOFTWARE\\Policies\\C"})")));
  EXPECT_EQ(Subkeys(key), (std::vector<std::string>{"A", "B"}));
}

TEST_F(RegistryTest, InjectedFailureLeavesTheValueAlone) {
  RegKey key = Create(Hive::kCurrentUser, "Software\\Vantora");
  ASSERT_TRUE(SetValue(key, "AutostartConfigured", RegValue::Dword(0)));
  ASSERT_TRUE(AddFaultRule(FailRule("registry.set_value", 1117)));
  Status s = SetValue(key, "AutostartConfigured", RegValue::Dword(1));
  ASSERT_FALSE(s);
  EXPECT_EQ(Code(s.error()), 1117u);
  EXPECT_EQ(*QueryValue(key, "AutostartConfigured")->AsDword(), 0u);
}

TEST_F(RegistryTest, DeletingKeysAndClosingHandles) {
  RegKey parent = Create(Hive::kLocalMachine, "SOFTWARE\\Vantora");
  RegKey child = Create(Hive::kLocalMachine, "SOFTWARE\\Vantora\\Child");
  ASSERT_TRUE(SetValue(child, "v", RegValue::Dword(1)));
  RegKey hklm = RegKey::Root(Hive::kLocalMachine);

  EXPECT_EQ(Code(DeleteKey(hklm, "SOFTWARE\\Vantora").error()), 5u);  // has a subkey
  ASSERT_TRUE(DeleteKey(parent, "child"));
  EXPECT_EQ(Code(QueryValue(child, "v").error()), win::kErrorKeyDeleted);
  Create(Hive::kLocalMachine, "SOFTWARE\\Vantora\\Child\\Grandchild");
  ASSERT_TRUE(DeleteTree(hklm, "SOFTWARE\\Vantora"));
  EXPECT_EQ(Code(OpenKey(hklm, "SOFTWARE\\Vantora").error()), 2u);
  EXPECT_EQ(Code(DeleteKey(hklm, "SOFTWARE\\Vantora").error()), 2u);

  // A close can fail; the handle is closed all the same.
  RegKey key = Create(Hive::kLocalMachine, "SOFTWARE\\Other");
  ASSERT_TRUE(AddFaultRule(FailRule("registry.close_key", 6)));
  EXPECT_FALSE(CloseKey(key));
  EXPECT_FALSE(key.IsOpen());
  EXPECT_EQ(Code(QueryValue(key, "x").error()), win::kErrorInvalidHandle);
  EXPECT_EQ(Code(CloseKey(key).error()), win::kErrorInvalidHandle);
}

TEST_F(RegistryTest, SizeCaps) {
  RegKey key = Create(Hive::kLocalMachine, "SYSTEM\\Tcpip");
  ASSERT_TRUE(SetValue(key, "NameServer", RegValue::Binary(std::vector<uint8_t>(3000, 'a'))));
  Result<RegValue> capped = QueryValue(key, "NameServer", 2048);
  ASSERT_FALSE(capped);
  EXPECT_EQ(Code(capped.error()), win::kErrorMoreData);
  EXPECT_EQ(QueryValueSize(key, "NameServer")->bytes, 3000u);
  EXPECT_TRUE(QueryValue(key, "NameServer"));
  EXPECT_EQ(
      Code(SetValue(key, "Huge", RegValue::Binary(std::vector<uint8_t>(kRegMaxValueBytes + 1)))
               .error()),
      87u);
}

TEST_F(RegistryTest, NamesThatFileNamesCannotHold) {
  RegKey key = Create(Hive::kLocalMachine, "SOFTWARE\\a/b");
  for (const char* name : {".hidden", "@at", "50%/x", "..", "line\nbreak"}) {
    ASSERT_TRUE(SetValue(key, name, RegValue::Sz(name))) << name;
  }
  Create(Hive::kLocalMachine, "SOFTWARE\\a/b\\..");
  Result<RegKey> reopened = OpenKey(Hive::kLocalMachine, "SOFTWARE\\A/B");
  ASSERT_TRUE(reopened);
  for (const char* name : {".hidden", "@at", "50%/x", "..", "line\nbreak"}) {
    EXPECT_EQ(*QueryValue(*reopened, name)->AsString(), name);
  }
  EXPECT_EQ(QueryInfoKey(*reopened)->values, 5u);
  EXPECT_EQ(Subkeys(*reopened), std::vector<std::string>{".."});
  EXPECT_EQ(Code(OpenKey(Hive::kLocalMachine, "SOFTWARE\\\\x").error()), 87u);
}

TEST_F(RegistryTest, LinkKeysAreFollowedUnlessOpenedAsLinks) {
  RegKey target = Create(Hive::kLocalMachine, "SOFTWARE\\Target");
  ASSERT_TRUE(SetValue(target, "v", RegValue::Dword(7)));
  RegKey software = Create(Hive::kLocalMachine, "SOFTWARE");
  ASSERT_TRUE(CreateLinkKey(software, "Alias", "HKLM\\SOFTWARE\\Target"));

  Result<RegKey> through = OpenKey(Hive::kLocalMachine, "SOFTWARE\\alias");
  ASSERT_TRUE(through) << through.error().Text();
  EXPECT_EQ(*QueryValue(*through, "v")->AsDword(), 7u);
  EXPECT_EQ(through->PathText(), "HKLM\\SOFTWARE\\Target");

  Result<RegKey> link = OpenKey(Hive::kLocalMachine, "SOFTWARE\\Alias", {.open_link = true});
  ASSERT_TRUE(link);
  Result<RegValue> stored = QueryValue(*link, "SymbolicLinkValue");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, kRegLink);
  EXPECT_EQ(*stored->AsString(), "\\REGISTRY\\MACHINE\\SOFTWARE\\Target");

  // A link that leads back to itself ends with an error, not a hang.
  ASSERT_TRUE(CreateLinkKey(software, "Loop", "HKLM\\SOFTWARE\\Loop"));
  EXPECT_EQ(Code(OpenKey(Hive::kLocalMachine, "SOFTWARE\\Loop").error()), 1921u);
  // Deleting a link key removes the link only.
  ASSERT_TRUE(DeleteKey(software, "Alias"));
  EXPECT_TRUE(OpenKey(Hive::kLocalMachine, "SOFTWARE\\Target"));
}

TEST_F(RegistryTest, ThirtyTwoBitViewIsRedirected) {
  Result<RegCreated> created = CreateKey(Hive::kLocalMachine, "SOFTWARE\\Vantora",
                                         {.access = kKeyAllAccess, .view = RegView::k32});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->key.PathText(), "HKLM\\SOFTWARE\\WOW6432Node\\Vantora");
  EXPECT_EQ(Code(OpenKey(Hive::kLocalMachine, "SOFTWARE\\Vantora", {.view = RegView::k64}).error()),
            2u);
}

TEST_F(RegistryTest, CurrentUserIsTheUsersHive) {
  Create(Hive::kCurrentUser, "Software\\Vantora\\Window");
  const std::string sid = ProcessUserSid().ToString();
  Result<RegKey> via_users = OpenKey(Hive::kUsers, sid + "\\Software\\Vantora\\Window");
  ASSERT_TRUE(via_users) << via_users.error().Text();
  EXPECT_TRUE(std::filesystem::is_directory(root_.path() / "registry/HKU" / sid / "Software"));
}

TEST_F(RegistryTest, MachineGuidIsSeededFromTheMachineId) {
  ASSERT_TRUE(WriteMachineFile(root_.path() / "machine-id", "0123456789ABCDEF0123456789abcdef\n"));
  Result<std::string> guid = MachineGuid();
  ASSERT_TRUE(guid) << guid.error().Text();
  EXPECT_EQ(*guid, "01234567-89ab-cdef-0123-456789abcdef");
  Result<RegKey> key = OpenKey(Hive::kLocalMachine, kCryptographyKey);
  ASSERT_TRUE(key);
  EXPECT_EQ(QueryValue(*key, kMachineGuidValue)->type, kRegSz);
}

TEST(MachineGuidTest, FromMachineId) {
  struct Case {
    std::string_view content;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"00112233445566778899aabbccddeeff\n", "00112233-4455-6677-8899-aabbccddeeff"},
      {"00112233445566778899AABBCCDDEEFF", "00112233-4455-6677-8899-aabbccddeeff"},
      {"00112233445566778899aabbccddeef", std::nullopt},
      {"00112233445566778899aabbccddeeffa", std::nullopt},
      {"0011223344556677-899aabbccddeeff", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MachineGuidFromMachineId(c.content), c.want) << c.content;
}

TEST_F(RegistryTest, NoMachineIdMeansNoMachineGuid) {
  ASSERT_TRUE(WriteMachineFile(root_.path() / "machine-id", "not a machine id\n"));
  Result<std::string> guid = MachineGuid();
  ASSERT_FALSE(guid);
  EXPECT_EQ(Code(guid.error()), 2u);
}

TEST_F(RegistryTest, SeedAndDumpRoundTrip) {
  const json seed = json::parse(R"({
    "HKLM\\SOFTWARE\\Seeded": {
      "Text": {"type": "REG_SZ", "data": "текст"},
      "Count": {"type": "REG_DWORD", "data": 3},
      "List": {"type": "REG_MULTI_SZ", "data": ["a", "b"]},
      "Raw": {"type": "REG_BINARY", "hex": "00ff"},
      "Unterminated": {"type": 1, "hex": "4100"}
    },
    "HKLM\\SOFTWARE\\Seeded\\Empty": {}
  })");
  ASSERT_TRUE(SeedRegistry(seed));
  Result<json> dump = DumpRegistry("HKLM\\SOFTWARE\\Seeded");
  ASSERT_TRUE(dump) << dump.error().Text();
  json want = seed;
  want["HKLM\\SOFTWARE\\Seeded"]["Unterminated"] = {{"type", "REG_SZ"}, {"hex", "4100"}};
  EXPECT_EQ(*dump, want) << dump->dump(2);
  EXPECT_FALSE(SeedRegistry(json::parse(R"({"HKXX\\A": {}})")));
  EXPECT_FALSE(
      SeedRegistry(json::parse(R"({"HKLM\\A": {"v": {"type": "REG_DWORD", "data": "x"}}})")));
}

}  // namespace
}  // namespace vantora::platform
