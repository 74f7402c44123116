#include "client/runtime/platform/machine/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/owner.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

namespace vantora::platform {
namespace {

using nlohmann::json;

// Runs `fn` in a forked child and returns its exit status.
template <typename Fn>
int InChild(Fn fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MachineRootTest, EnvironmentAndDefaults) {
  std::optional<std::string> saved;
  if (const char* v = ::getenv(kMachineRootEnv)) saved = v;

  ::setenv(kMachineRootEnv, "/srv/m/../machine", 1);
  EXPECT_EQ(MachineRoot(), "/srv/machine");
  ::setenv(kMachineRootEnv, "relative/root", 1);
  EXPECT_EQ(MachineRoot(), std::filesystem::current_path() / "relative/root");
  ::unsetenv(kMachineRootEnv);
  if (::geteuid() == 0) {
    EXPECT_EQ(MachineRoot(), "/var/lib/vantora-machine");
  }
  ::setenv(kMachineRootEnv, "", 1);
  if (::geteuid() == 0) {
    EXPECT_EQ(MachineRoot(), "/var/lib/vantora-machine");
  }

  if (saved) {
    ::setenv(kMachineRootEnv, saved->c_str(), 1);
  } else {
    ::unsetenv(kMachineRootEnv);
  }
}

// Other users keep their machine in their state folder; a relative XDG_STATE_HOME is ignored.
TEST(MachineRootTest, NonRootDefaults) {
  VANTORA_REQUIRE_ROOT();
  struct Case {
    const char* xdg_state_home;
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {"/state", "/home/u", "/state/vantora-machine"},
      {nullptr, "/home/u", "/home/u/.local/state/vantora-machine"},
      {"relative", "/home/u", "/home/u/.local/state/vantora-machine"},
  };
  for (const Case& c : cases) {
    int rc = InChild([&c] {
      ::unsetenv(kMachineRootEnv);
      c.xdg_state_home ? ::setenv("XDG_STATE_HOME", c.xdg_state_home, 1)
                       : ::unsetenv("XDG_STATE_HOME");
      ::setenv("HOME", c.home, 1);
      if (::setuid(65534) != 0) return 3;
      return MachineRoot() == c.want ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << (c.xdg_state_home ? c.xdg_state_home : "(unset)");
  }
}

// Root lays out the machine root with the folders every account adds its own entries to, so an
// account's first process can do so before any root process used them.
TEST(MachineRootTest, SharedFoldersAreMadeWithTheRoot) {
  VANTORA_REQUIRE_ROOT();
  machine_test::TempMachineRoot root;
  for (const char* name : {"pipes", "acl", "dpapi", "launched"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((root.path() / name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_mode & 07777, 01777u) << name;
  }
  int rc = InChild([&root] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    for (const char* name : {"pipes", "acl", "dpapi", "launched"}) {
      if (::mkdir((root.path() / name / "mine").c_str(), 0700) != 0) return 11;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);

  // A machine root missing them gets them back from the next root process that writes there;
  // another account's process leaves the layout alone.
  std::filesystem::remove_all(root.path() / "acl");
  EXPECT_EQ(InChild([] {
              if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
              return EnsureMachineRoot() ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "acl"));
  ASSERT_TRUE(WriteTable(MachinePath("scm/Svc.json"), json::object()));
  struct stat st {};
  ASSERT_EQ(::lstat((root.path() / "acl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

// A machine root another account made before root ever ran is that account's: root writes
// nothing there.
TEST(MachineRootTest, RootRefusesAMachineRootAnotherAccountMade) {
  VANTORA_REQUIRE_ROOT();
  machine_test::TempMachineRoot parent;
  ASSERT_EQ(::chmod(parent.path().c_str(), 01777), 0);
  const std::filesystem::path planted = parent.path() / "machine";
  testing::ScopedEnv env(kMachineRootEnv, planted.c_str());
  ASSERT_EQ(InChild([] {
              if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
              return WriteTable(MachinePath("scm/Svc.json"), json::object()) ? 0 : 1;
            }),
            0);
  Status s = WriteTable(MachinePath("scm/Svc.json"), json{{"state", 4}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().HasWinCode(win::kErrorAccessDenied)) << s.error().Text();
  EXPECT_EQ(*ReadTable(MachinePath("scm/Svc.json")), json::object());
}

// A lock file is private to its owner; a FIFO in its place is refused at once, and a lock held
// elsewhere ends the wait at the caller's deadline with the table untouched.
TEST(StoreTest, LockWaitsEndWithTheirContext) {
  machine_test::TempMachineRoot root;
  const auto path = MachinePath("t.json");
  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  ASSERT_TRUE(UpdateTable(path, [](json& t) {
    t["n"] = 1;
    return OkStatus();
  }));
  struct stat st {};
  ASSERT_EQ(::lstat(lock_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto increment = [](json& t) {
    t["n"] = t.value("n", 0) + 1;
    return OkStatus();
  };
  ASSERT_EQ(::unlink(lock_path.c_str()), 0);
  ASSERT_EQ(::mkfifo(lock_path.c_str(), 0666), 0);
  ScopedContext generous = WithTimeout(Context::Background(), std::chrono::seconds(30));
  Status fifo = UpdateTable(generous.ctx, path, increment);
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().HasWinCode(win::kErrorAccessDenied)) << fifo.error().Text();
  ASSERT_EQ(::unlink(lock_path.c_str()), 0);

  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    Result<TableLock> held = TableLock::Acquire(Context::Background(), path);
    const char byte = held ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    char ignored;
    (void)!::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  ScopedContext bounded = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  Status held = UpdateTable(bounded.ctx, path, increment);
  ::close(release[1]);
  ::close(ready[0]);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(kContextDeadlineExceeded)) << held.error().Text();
  EXPECT_EQ(ReadTable(path)->value("n", 0), 1);
  EXPECT_TRUE(UpdateTable(path, increment));
  EXPECT_EQ(ReadTable(path)->value("n", 0), 2);
}

TEST(StoreTest, MissingTableReadsEmptyAndDamagedTableIsAnError) {
  machine_test::TempMachineRoot root;
  Result<json> table = ReadTable(MachinePath("net/routes.json"));
  ASSERT_TRUE(table) << table.error().Text();
  EXPECT_EQ(*table, json::object());

  ASSERT_TRUE(WriteMachineFile(MachinePath("net/routes.json"), "{not json"));
  table = ReadTable(MachinePath("net/routes.json"));
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().Is(kMachineTableInvalid));
}

// Past the cap a table is refused by name, whether it is read or about to be written; up to the
// cap it is read as it is. A link or a FIFO in a table's place is refused at once.
TEST(StoreTest, TablesAreCappedAndMustBeRegularFiles) {
  machine_test::TempMachineRoot root;
  const auto path = MachinePath("wfp/store.json");
  ASSERT_TRUE(WriteTable(path, json{{"a", 1}}));

  auto refused = [&](const Result<json>& table, const std::string& name) {
    ASSERT_FALSE(table);
    EXPECT_TRUE(table.error().Is(kMachineTableTooLarge)) << table.error().Text();
    EXPECT_NE(table.error().Text().find(name), std::string::npos) << table.error().Text();
  };
  // Exactly at the cap: a document padded with white space.
  std::string padded = R"({"a":2})";
  padded.resize(kMaxMachineTableBytes, ' ');
  ASSERT_TRUE(WriteMachineFile(path, padded));
  ASSERT_TRUE(ReadTable(path)) << ReadTable(path).error().Text();
  EXPECT_EQ(ReadTable(path)->value("a", 0), 2);
  ASSERT_TRUE(WriteMachineFile(path, padded + " "));
  refused(ReadTable(path), path.native());
  // Sparse and far past the cap: refused as quickly.
  ASSERT_EQ(::truncate(path.c_str(), off_t{218} << 20), 0);
  refused(ReadTable(path), path.native());
  Result<std::string> raw = ReadMachineFile(path);
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().Is(kMachineTableTooLarge));

  // A change that would grow the table past the cap is refused, the file left as it was.
  ASSERT_TRUE(WriteTable(path, json{{"a", 3}}));
  Status grown = UpdateTable(path, [](json& t) -> Status {
    t["big"] = std::string(kMaxMachineTableBytes, 'x');
    return OkStatus();
  });
  ASSERT_FALSE(grown);
  EXPECT_TRUE(grown.error().Is(kMachineTableTooLarge)) << grown.error().Text();
  EXPECT_EQ(*ReadTable(path), (json{{"a", 3}}));

  const auto fifo = MachinePath("wfp/fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<json> from_fifo = ReadTable(fifo);
  ASSERT_FALSE(from_fifo);
  EXPECT_TRUE(from_fifo.error().HasWinCode(win::kErrorAccessDenied)) << from_fifo.error().Text();
  const auto link = MachinePath("wfp/link.json");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ReadTable(link));
}

// A cached table is parsed once while its file stays as it was, and every replacement, rewrite
// or removal shows on the next read, however quickly they follow one another.
TEST(StoreTest, CachedTableFollowsEveryChangeOfItsFile) {
  machine_test::TempMachineRoot root;
  const auto path = MachinePath("net/resolver.json");
  CachedTable cache;
  Result<std::shared_ptr<const json>> missing = cache.Read(path);
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(**missing, json::object());

  ASSERT_TRUE(WriteTable(path, json{{"n", 0}}));
  std::shared_ptr<const json> first = cache.Read(path).value();
  EXPECT_EQ(cache.Read(path).value(), first);  // the same parse, not a second one

  // Replacements of equal size in quick succession: each one is a new file to the cache.
  for (int n = 1; n <= 50; ++n) {
    ASSERT_TRUE(WriteTable(path, json{{"n", n % 10}}));
    ASSERT_EQ(cache.Read(path).value()->value("n", -1), n % 10) << n;
  }
  // Rewritten in place, grown.
  {
    std::ofstream out(path, std::ios::trunc);
    out << R"({"n": 42, "grown": true})";
  }
  EXPECT_EQ(cache.Read(path).value()->value("n", -1), 42);

  ASSERT_TRUE(std::filesystem::remove(path));
  EXPECT_EQ(*cache.Read(path).value(), json::object());

  // Another machine root's table under its own path.
  machine_test::TempMachineRoot other;
  ASSERT_TRUE(WriteTable(MachinePath("net/resolver.json"), json{{"n", 7}}));
  EXPECT_EQ(cache.Read(MachinePath("net/resolver.json")).value()->value("n", -1), 7);

  // A damaged or oversized file is an error, and is read again once mended.
  ASSERT_TRUE(WriteMachineFile(MachinePath("net/resolver.json"), "{not json"));
  EXPECT_FALSE(cache.Read(MachinePath("net/resolver.json")));
  ASSERT_TRUE(WriteTable(MachinePath("net/resolver.json"), json{{"n", 8}}));
  EXPECT_EQ(cache.Read(MachinePath("net/resolver.json")).value()->value("n", -1), 8);
}

TEST(StoreTest, FailedChangeLeavesTableUntouched) {
  machine_test::TempMachineRoot root;
  const auto path = MachinePath("t.json");
  ASSERT_TRUE(WriteTable(path, json{{"a", 1}}));
  Status s = UpdateTable(path, [](json& t) -> Status {
    t["a"] = 2;
    return Error("refused");
  });
  EXPECT_FALSE(s);
  EXPECT_EQ(*ReadTable(path), (json{{"a", 1}}));
}

// Read-modify-write from several processes at once loses no update.
TEST(StoreTest, ConcurrentUpdatesFromProcessesAreSerialised) {
  machine_test::TempMachineRoot root;
  const auto path = MachinePath("counter.json");
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kIncrements; ++i) {
        Status s = UpdateTable(path, [](json& t) {
          t["n"] = t.value("n", 0) + 1;
          return OkStatus();
        });
        if (!s) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(ReadTable(path)->value("n", 0), kProcesses * kIncrements);
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
    EXPECT_FALSE(entry.path().filename().native().starts_with(".tmp-")) << entry.path();
  }
}

TEST(OwnerTest, DeadOwnersObjectsAreReaped) {
  machine_test::TempMachineRoot root;
  const auto path = MachinePath("wfp/sessions.json");
  ProcessStamp self = SelfStamp();
  ASSERT_TRUE(IsAlive(self));
  ProcessStamp reused_pid = self;
  reused_pid.start_ticks += 1;
  ASSERT_TRUE(WriteTable(path, json{{"mine", {{"owner", OwnerJson(self)}}},
                                    {"reused", {{"owner", OwnerJson(reused_pid)}}},
                                    {"malformed", {{"owner", "pid 1"}}},
                                    {"unowned", {{"persistent", true}}}}));

  // A child registers its own object and exits. Its entry is reaped while it is still a zombie
  // (not yet waited for) and after.
  pid_t pid = ::fork();
  if (pid == 0) {
    Status s = UpdateTable(path, [](json& t) {
      t["child"] = {{"owner", OwnerJson(SelfStamp())}};
      return OkStatus();
    });
    ::_exit(s ? 0 : 1);
  }
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);  // exited, still a zombie
  ASSERT_TRUE(ReadTable(path)->contains("child"));

  Result<json> live = ReadLiveTable(path);
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(live->size(), 2u) << live->dump();
  EXPECT_TRUE(live->contains("mine"));
  EXPECT_TRUE(live->contains("unowned"));
  EXPECT_EQ(*ReadTable(path), *live);  // written back
  ::waitpid(pid, nullptr, 0);
}

TEST(OwnerTest, ReapsArrays) {
  json table = json::array({json{{"owner", OwnerJson(SelfStamp())}, {"id", 1}},
                            json{{"owner", {{"pid", 0}, {"start", 1}}}, {"id", 2}}, json(3)});
  EXPECT_EQ(ReapDeadOwners(table), 1u);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0]["id"], 1);
  EXPECT_EQ(table[1], 3);
}

}  // namespace
}  // namespace vantora::platform
