// The built vantora-core program driven as the user interface drives it: verbs, the per-request
// client and a user-level host, each in a private machine root with its own token path.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "client/runtime/host/protocol.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/winsign/winsign.h"
#include "client/runtime/networkhost/inventory/seed_test_support.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/filesec/sidecar_emulated.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/pipe/pipe_client.h"
#include "client/runtime/platform/pipe/pipe_server.h"
#include "client/runtime/platform/process/pidfd_linux.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/profile/test_profiles.h"
#include "client/runtime/service/network_mode.h"
#include "testing/engines/engines_fixture.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/eventually.h"
#include "testing/support/root.h"

extern char** environ;

namespace vantora::core {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kCore = VANTORA_CORE_BINARY;
// The verb module, which the program loads from its own folder.
const std::filesystem::path kModule = VANTORA_CORE_MODULE;

std::string ReadFd(int fd) {
  std::string text;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

int TempFd(const std::string& content = "") {
  char name[] = "/tmp/vantora-core-test-XXXXXX";
  int fd = ::mkstemp(name);
  ::unlink(name);
  if (!content.empty()) {
    EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// The file's access list alone, in SDDL.
std::string DaclOf(const std::filesystem::path& path) {
  platform::SecurityDescriptor sd = platform::ReadSecurity(path).value();
  sd.owner.reset();
  sd.group.reset();
  return platform::FormatSddl(sd);
}

// Makes starting a thread kill this process (and the program it executes next) with SIGSYS:
// clone3 answers "not implemented", so the C library falls back to clone, whose flags the filter
// can read; a clone with CLONE_THREAD kills. Plain process clones stay allowed.
bool ForbidThreads() {
  constexpr uint32_t kArgs0 = offsetof(seccomp_data, args[0]);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgs0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// vantora-core run as a child with the given arguments, standard input and environment changes
// (nullopt removes a variable), optionally as another account.
class CoreProcess {
 public:
  // With `keep_input_open`, standard input is a pipe that stays open until CloseInput().
  CoreProcess(const std::vector<std::string>& args, const std::string& input,
              const std::map<std::string, std::optional<std::string>>& env,
              std::optional<platform::testing::Account> account = std::nullopt,
              bool keep_input_open = false, const std::filesystem::path& program = kCore,
              bool threads_kill = false, bool one_stream = false) {
    if (keep_input_open) {
      int fds[2];
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      in_ = fds[0];
      input_writer_ = fds[1];
    } else {
      in_ = TempFd(input);
    }
    out_ = TempFd();
    err_ = TempFd();
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
      if (value) {
        vars[name] = *value;
      } else {
        vars.erase(name);
      }
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (input_writer_ >= 0) ::close(input_writer_);
      ::dup2(in_, 0);
      // With `one_stream`, standard output goes where standard error goes, so the two keep the
      // order they were written in.
      ::dup2(one_stream ? err_ : out_, 1);
      ::dup2(err_, 2);
      if (account) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(account->gid) != 0 ||
            ::setuid(account->uid) != 0) {
          ::_exit(125);
        }
      }
      if (threads_kill && !ForbidThreads()) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~CoreProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    CloseInput();
    ::close(in_);
    ::close(out_);
    ::close(err_);
  }
  pid_t pid() const { return pid_; }
  void CloseInput() {
    if (input_writer_ >= 0) ::close(input_writer_);
    input_writer_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The outcome once the process ended; exit_code -1 when it did not end in time.
  Outcome Wait(std::chrono::milliseconds limit = 60s) {
    Outcome outcome;
    if (pid_ > 0 && Ended(limit)) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
    }
    outcome.out = ReadFd(out_);
    outcome.err = ReadFd(err_);
    return outcome;
  }
  std::string Err() { return ReadFd(err_); }
  // The signal that ended the process, 0 when it exited or has not been waited for.
  int term_signal() const { return term_signal_; }

 private:
  // Waits for the child's end as an event: its pidfd turns readable when it exits.
  bool Ended(std::chrono::milliseconds limit) {
    const int pidfd = platform::process_internal::PidfdOpen(pid_);
    if (pidfd < 0) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    int ready = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd pfd{pidfd, POLLIN, 0};
      ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (ready >= 0 || errno != EINTR) break;
    }
    ::close(pidfd);
    return ready == 1;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int input_writer_ = -1;
  int out_ = -1;
  int err_ = -1;
  int term_signal_ = 0;
};

// A host publishes its token file once it serves; another process, so it is polled for.
bool TokenPublished(const std::filesystem::path& token_path) {
  return vantora::testing::Eventually([&] { return std::filesystem::exists(token_path); }, 30s);
}

Outcome RunCore(const std::vector<std::string>& args, const std::string& input = "",
                const std::map<std::string, std::optional<std::string>>& env = {}) {
  return CoreProcess(args, input, env).Wait();
}

const std::string kIpcFailed =
    R"({"schema":1,"id":"cli","ok":false,"error":"ipc_transport_failed",)"
    R"("errorCode":"ipc_transport_failed",)"
    R"("errorMessage":"Не удалось получить ответ службы Vantora. Соединение IPC прервано."})"
    "\n";

class CoreBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tokens_.path().c_str(), 0755);
    token_path_ = tokens_.path() / "data" / "host.token";
    // Every child finds the user's roaming folder (profile store, resume slots) in here.
    ::setenv("APPDATA", appdata_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("APPDATA"); }

  // The account a user-level host and its clients run as: none (the test's own) unless the
  // test runs as root, the local system account here, whose host admits only the service's own
  // clients; then the test account, as the console runs the host as the signed-in user.
  std::optional<platform::testing::Account> HostUser() {
    if (::geteuid() != 0) return std::nullopt;
    if (!host_user_) {
      Result<platform::testing::Account> account = platform::testing::EnsureTestAccount();
      EXPECT_TRUE(account) << account.error().Text();
      if (!account) return std::nullopt;
      // The machine's shared folders, as an installed machine has them.
      EXPECT_TRUE(platform::EnsurePipeFolder());
      EXPECT_TRUE(platform::EnsureSidecarFolder());
      host_user_ = *account;
      host_user_roaming_ = tokens_.path() / "host-user-roaming";
      std::filesystem::create_directories(host_user_roaming_);
      GiveToHostUser(host_user_roaming_);
    }
    return host_user_;
  }
  // The account that publishes a user-level host's token and serves its pipe.
  std::string HostUserSid() {
    std::optional<platform::testing::Account> user = HostUser();
    return user ? platform::SidForUid(user->uid).ToString() : platform::ProcessUserSid().ToString();
  }
  // `folder` and all in it made the host user's, as the user's own folders are.
  void GiveToHostUser(const std::filesystem::path& folder) {
    std::optional<platform::testing::Account> user = host_user_;
    if (!user) return;
    EXPECT_EQ(::chown(folder.c_str(), user->uid, user->gid), 0) << folder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      EXPECT_EQ(::lchown(entry.path().c_str(), user->uid, user->gid), 0) << entry.path();
    }
  }

  // Starts `--host` (of `program`, whose folder is the host's install folder) and waits for its
  // token file. Without an account it runs as the host user, its token's folder (with what the
  // test put there) made that account's.
  std::unique_ptr<CoreProcess> StartHost(
      const std::filesystem::path& token_path,
      std::optional<platform::testing::Account> account = std::nullopt,
      std::filesystem::path appdata = {}, const std::filesystem::path& program = kCore) {
    if (!account && HostUser()) {
      account = HostUser();
      std::filesystem::create_directories(token_path.parent_path());
      GiveToHostUser(token_path.parent_path());
      if (appdata.empty()) appdata = host_user_roaming_;
    }
    std::map<std::string, std::optional<std::string>> env = {
        {"VANTORA_HOST_TOKEN_FILE", token_path.string()}, {"VANTORA_PIPE_USER_SID", pipe_user_}};
    if (!appdata.empty()) env["APPDATA"] = appdata.string();
    auto host = std::make_unique<CoreProcess>(std::vector<std::string>{"--host"}, "", env, account,
                                              /*keep_input_open=*/false, program);
    EXPECT_TRUE(TokenPublished(token_path)) << host->Err();
    return host;
  }

  // A run of `program` as a client of a user-level host: as the host user, with that account's
  // roaming folder.
  Outcome RunAsHostUser(const std::vector<std::string>& args, const std::string& input = "",
                        std::map<std::string, std::optional<std::string>> env = {},
                        const std::filesystem::path& program = kCore, bool threads_kill = false,
                        int* term_signal = nullptr) {
    std::optional<platform::testing::Account> user = HostUser();
    if (user) env["APPDATA"] = host_user_roaming_.string();
    CoreProcess client(args, input, env, user, /*keep_input_open=*/false, program, threads_kill);
    Outcome outcome = client.Wait();
    if (term_signal != nullptr) *term_signal = client.term_signal();
    return outcome;
  }

  // The service host's environment: its machine data folder (the network owner lease and the
  // firewall journals) is a private one.
  std::map<std::string, std::optional<std::string>> ServiceEnv() const {
    const std::filesystem::path program_data = tokens_.path() / "ProgramData";
    for (const std::filesystem::path& folder : {program_data, program_data / "Vantora"}) {
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), 0755);
    }
    return {{"VANTORA_HOST_TOKEN_FILE", token_path_.string()},
            {"VANTORA_PIPE_USER_SID", pipe_user_},
            {"ProgramData", program_data.string()}};
  }

  std::map<std::string, std::optional<std::string>> ClientEnv(
      const std::filesystem::path& token_path) const {
    return {{"VANTORA_HOST_TOKEN_FILE", token_path.string()}};
  }

  platform::testing::ScopedMachineRoot root_;
  platform::testing::ScopedTempDir tokens_;
  platform::testing::ScopedTempDir appdata_;
  std::filesystem::path token_path_;
  const std::string pipe_user_ = platform::SidForUid(4242).ToString();
  std::optional<platform::testing::Account> host_user_;
  std::filesystem::path host_user_roaming_;
};

TEST_F(CoreBinaryTest, UsageErrorsExitTwoSilently) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--Service"},
                                        {"--serv"},
                                        {"--request"},
                                        {"--host", "x"},
                                        {"--request", "status", "x"},
                                        {"--vuru-upgrade-cleanup"},
                                        {"--request", "Status"},
                                        {}}) {
    Outcome o = RunCore(args, "", ClientEnv(token_path_));
    EXPECT_EQ(o.exit_code, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(CoreBinaryTest, VerbsWithAnyArgumentCountReachTheirHandler) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--vuru-xray-signal"},
                                        {"--vuru-xray-signal", "1", "2"},
                                        {"--protected-service-host-launch", "a"}}) {
    Outcome o = RunCore(args);
    EXPECT_EQ(o.exit_code, 1) << args[0];
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(CoreBinaryTest, XraySignalTakesExactlyOneProcessIdAndPrintsNothing) {
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"0"},
                                        {"4294967296"},
                                        {"12x"},
                                        {"1", "2"},
                                        {""},
                                        {"+5"},
                                        {"-5"},
                                        {" 5"},
                                        {"00"}}) {
    args.insert(args.begin(), "--vuru-xray-signal");
    Outcome o = RunCore(args);
    EXPECT_EQ(o.exit_code, 1) << (args.size() > 1 ? args[1] : "(none)");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

// The helper joins the console group of a real child started in a group of its own, sends the
// break there and sees it arrive itself; the child gets it too, and this process does not.
TEST_F(CoreBinaryTest, XraySignalDeliversTheBreakToTheCoresConsole) {
  platform::SpawnOptions options;
  options.exe = "/bin/sleep";
  options.argv = {"/bin/sleep", "600"};
  options.new_console_group = true;
  Result<platform::Child> core = platform::Spawn(Context::Background(), options);
  ASSERT_TRUE(core) << core.error().Text();
  Outcome o = RunCore({"--vuru-xray-signal", std::to_string(core->Pid())});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  ScopedContext bound = WithTimeout(Context::Background(), std::chrono::seconds(30));
  Result<platform::ExitInfo> exit = platform::Wait(*core, bound.ctx);
  if (!exit) IgnoreError(core->Terminate());  // never leave the child behind
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->signal, SIGINT);
}

// A process that leads no console group of its own cannot be attached to.
TEST_F(CoreBinaryTest, XraySignalFailsForAProcessWithoutAConsoleOfItsOwn) {
  platform::SpawnOptions options;
  options.exe = "/bin/sleep";
  options.argv = {"/bin/sleep", "600"};
  Result<platform::Child> plain = platform::Spawn(Context::Background(), options);
  ASSERT_TRUE(plain) << plain.error().Text();
  Outcome o = RunCore({"--vuru-xray-signal", std::to_string(plain->Pid())});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(plain->Terminate());
  IgnoreError(platform::Wait(*plain, Context::Background()));  // reaped; its exit is moot
}

TEST_F(CoreBinaryTest, UpdateParamsAreRefusedBeforeTheTokenIsRead) {
  // No token path at all: reading it would exit 2.
  Outcome o =
      RunCore({"--request", "update.apply"}, "{}", {{"VANTORA_HOST_TOKEN_FILE", std::nullopt}});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, R"({"error":"update_params_not_allowed","id":"cli","ok":false,"schema":1})"
                   "\n");
  EXPECT_EQ(o.err, "");
}

// The preflight document on a seeded machine: free lab range, a local address inside it, and
// the same machine seen by an account without administrative rights. Blockers never change the
// exit code.
TEST_F(CoreBinaryTest, NetworkPreflightPrintsItsReport) {
  VANTORA_REQUIRE_ROOT();
  namespace seed = networkhost::inventory::testing;
  auto seed_addresses = [](const std::string& tunnel_address) {
    seed::SeedMachine(
        nlohmann::json::array({seed::Nic(7, "6b29fc40-ca47-1067-b31d-00dd010662da"),
                               seed::Nic(30, "0f8fad5b-d9cb-469f-a165-70867728950e")}),
        nlohmann::json::array(
            {seed::Address(7, "192.168.1.10/24"), seed::Address(30, tunnel_address)}),
        nlohmann::json::array(), nlohmann::json::array());
  };
  seed_addresses("10.200.0.2/24");
  Outcome ready = RunCore({"--network-preflight"});
  EXPECT_EQ(ready.exit_code, 0) << ready.err;
  EXPECT_EQ(ready.out,
            R"({"schema":1,"platform":"windows","elevated":true,"ready":true,"blockers":[]})"
            "\n");

  auto other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  Outcome plain = CoreProcess({"--network-preflight"}, "", {}, *other).Wait();
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, R"({"schema":1,"platform":"windows","elevated":false,"ready":false,)"
                       R"("blockers":["administrator_required"]})"
                       "\n");

  seed_addresses("198.18.97.2/30");
  Outcome conflict = RunCore({"--network-preflight"});
  EXPECT_EQ(conflict.exit_code, 0) << conflict.err;
  EXPECT_EQ(conflict.out, R"({"schema":1,"platform":"windows","elevated":true,"ready":false,)"
                          R"("blockers":["lab_address_conflict_or_inventory_failed"]})"
                          "\n");
}

// The managed admission verb on a seeded machine: admitted, then another tunnel holding the
// default route. It exits 0 whatever it finds.
TEST_F(CoreBinaryTest, NimbarTunPreflightPrintsTheAdmission) {
  VANTORA_REQUIRE_ROOT();
  namespace seed = networkhost::inventory::testing;
  auto seed_default_on = [](uint32_t type) {
    seed::SeedMachine(
        nlohmann::json::array(
            {seed::Nic(7, "6b29fc40-ca47-1067-b31d-00dd010662da", {{"type", type}})}),
        nlohmann::json::array({seed::Address(7, "192.168.1.10/24")}),
        nlohmann::json::array({seed::RouteRow("0.0.0.0/0", 7, "192.168.1.1")}),
        nlohmann::json::array());
  };
  seed_default_on(6);
  Outcome ready = RunCore({"--nimbar-tun-preflight"});
  EXPECT_EQ(ready.exit_code, 0) << ready.err;
  EXPECT_EQ(ready.out, R"({"schema":1,"scope":"nimbar_tun_preflight","ready":true,)"
                       R"("vpnEnabled":false,"blockers":[]})"
                       "\n");
  seed_default_on(53);
  Outcome competing = RunCore({"--nimbar-tun-preflight"});
  EXPECT_EQ(competing.exit_code, 0) << competing.err;
  EXPECT_EQ(competing.out, R"({"schema":1,"scope":"nimbar_tun_preflight","ready":false,)"
                           R"("vpnEnabled":false,"blockers":["competing_tunnel_default_route"]})"
                           "\n");
}

// The profile check reads its standard input: nothing, or a managed profile.
TEST_F(CoreBinaryTest, CheckManagedProfileSaysWhetherTheShapeIsManaged) {
  const std::string not_valid = R"({"schema":1,"scope":"managed_tun_profile_check","valid":false})"
                                "\n";
  Outcome empty = RunCore({"--check-managed-profile"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.out, not_valid);
  Outcome oversized = RunCore({"--check-managed-profile"}, std::string(65537, ' '));
  EXPECT_EQ(oversized.exit_code, 1);
  EXPECT_EQ(oversized.out, not_valid);
  nlohmann::ordered_json managed = profile::testing::MihomoHysteria2();
  managed["healthUrl"] = "https://health.example.com/generate_204";
  managed["tun"] = {{"enabled", true}};
  Outcome valid = RunCore({"--check-managed-profile"}, managed.dump());
  EXPECT_EQ(valid.exit_code, 0) << valid.err;
  EXPECT_EQ(valid.out, R"({"schema":1,"scope":"managed_tun_profile_check","valid":true})"
                       "\n");
}

TEST_F(CoreBinaryTest, ClientWithoutAHost) {
  fs::TestTempDir::Write(tokens_.path() / "token", std::string(64, 'a') + "\n");
  const auto env = ClientEnv(tokens_.path() / "token");

  const auto start = std::chrono::steady_clock::now();
  Outcome none = RunCore({"--request", "host_identity"}, "", env);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "no waiting for a host";
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, kIpcFailed);

  fs::TestTempDir::Write(tokens_.path() / "token", "");
  Outcome empty = RunCore({"--request", "host_identity"}, "", env);
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.out, R"({"schema":1,"id":"cli","ok":false,"error":"ipc_not_authorized",)"
                       R"("errorCode":"ipc_not_authorized",)"
                       R"("errorMessage":"Служба Vantora отклонила IPC-клиент приложения."})"
                       "\n");

  Outcome relative = RunCore({"--request", "status"}, "", {{"VANTORA_HOST_TOKEN_FILE", "token"}});
  EXPECT_EQ(relative.exit_code, 2);
  EXPECT_EQ(relative.out, "");

  Outcome missing =
      RunCore({"--request", "status"}, "", {{"VANTORA_HOST_TOKEN_FILE", "/nonexistent/token"}});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");

  fs::TestTempDir::Write(tokens_.path() / "token", "abc");
  Outcome no_input = RunCore({"--request", "connect_vuru_vpn"}, "", env);
  EXPECT_EQ(no_input.exit_code, 1);
  EXPECT_EQ(no_input.out, "");

  // Served from the profile store, without the host: an empty store lists nothing.
  Outcome local = RunCore({"--request", "list_profiles"}, "", env);
  EXPECT_EQ(local.exit_code, 0);
  EXPECT_EQ(local.out, R"({"schema":1,"id":"cli","ok":true})"
                       "\n");
}

// The token file is read and its owner taken from one open: a file that cannot be opened as a
// plain file without following a link gives no request at all; one owned by another account
// names no host.
TEST_F(CoreBinaryTest, TokenFilesThatCannotNameTheHostSendNothing) {
  const std::filesystem::path dir = tokens_.path();
  const std::string token = std::string(64, 'a') + "\n";
  fs::TestTempDir::Write(dir / "token", token);
  std::filesystem::create_symlink(dir / "token", dir / "linked");
  std::filesystem::create_directory(dir / "real");
  fs::TestTempDir::Write(dir / "real" / "token", token);
  std::filesystem::create_directory_symlink(dir / "real", dir / "folder-link");
  fs::TestTempDir::Write(dir / "long", std::string(65537, 'a'));
  fs::TestTempDir::Write(dir / "foreign", token);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::filesystem::path token;
    std::string out;
  };
  std::vector<Case> cases = {
      {dir / "linked", ""},
      {dir / "folder-link" / "token", ""},
      {dir / "real", ""},
      {dir / "long", ""},
  };
  if (root) cases.push_back({dir / "foreign", kIpcFailed});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    Outcome o = RunCore({"--request", "host_identity"}, "", ClientEnv(c.token));
    EXPECT_EQ(o.exit_code, 1) << o.err;
    EXPECT_EQ(o.out, c.out);
  }
}

// The per-request client is single-threaded: run where starting a thread kills it, it still
// relays its request and prints the reply, whether the host serves it or refuses it.
TEST_F(CoreBinaryTest, RequestClientNeverStartsAThread) {
  std::unique_ptr<CoreProcess> host = StartHost(token_path_);
  // A token of the host's own account that is not the host's.
  const std::filesystem::path stale = token_path_.parent_path() / "stale";
  fs::TestTempDir::Write(stale, std::string(64, 'a') + "\n");
  GiveToHostUser(token_path_.parent_path());
  struct Case {
    std::filesystem::path token;
    int exit_code;
    std::string reply_start;
  };
  const Case cases[] = {
      {token_path_, 0, R"({"schema":1,"id":"cli","ok":true,)"},
      {stale, 1, R"({"schema":1,"id":"cli","ok":false,"error":"unauthorized")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    int term_signal = 0;
    Outcome o = RunAsHostUser({"--request", "host_identity"}, "", ClientEnv(c.token), kCore,
                              /*threads_kill=*/true, &term_signal);
    EXPECT_EQ(term_signal, 0) << "killed by signal " << term_signal;
    EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
    EXPECT_TRUE(o.out.starts_with(c.reply_start)) << o.out;
  }
}

TEST_F(CoreBinaryTest, SelfTestVerbTestsTheEnginesBesideTheProgram) {
  // A copy of the program with an empty engines folder beside it: every core is missing.
  const std::filesystem::path program = tokens_.path() / "vantora-core";
  std::filesystem::copy_file(kCore, program);
  std::filesystem::copy_file(kModule, tokens_.path() / kModule.filename());
  std::filesystem::create_directory(tokens_.path() / "engines");
  Outcome o = CoreProcess({"--self-test"}, "", {}, std::nullopt, false, program).Wait();
  EXPECT_EQ(o.exit_code, 1) << o.err;
  const nlohmann::json doc = nlohmann::json::parse(o.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(doc.is_object()) << o.out;
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["scope"], "loopback_only");
  EXPECT_EQ(doc["success"], false);
  ASSERT_EQ(doc["results"].size(), 3u);
  EXPECT_EQ(doc["results"][0]["engine"], "xray");
  EXPECT_EQ(doc["results"][0]["error"], "self_test_failed");
}

TEST_F(CoreBinaryTest, ResumeVerbsServeTheUsersResumeSlots) {
  Outcome load = RunCore({"--resume-metadata", "load"});
  EXPECT_EQ(load.exit_code, 0) << load.err;
  EXPECT_EQ(load.out, R"({"ok":true,"present":false,"schema":1,"scope":"proxy_resume_storage"})"
                      "\n");
  Outcome frob = RunCore({"--managed-tun-resume", "frob"});
  EXPECT_EQ(frob.exit_code, 1);
  EXPECT_EQ(frob.out, R"({"error":"invalid_resume_method","ok":false,"schema":1,)"
                      R"("scope":"managed_tun_resume_storage"})"
                      "\n");
}

TEST_F(CoreBinaryTest, ProtectedTunConfigurationCheckReportsValidityOnly) {
  const std::string valid =
      R"({"schema":1,"scope":"protected_tun_configuration","mode":"prepared_only",)"
      R"("engine":"sing-box","transport":"hysteria2","endpointIPv4":"8.8.4.4",)"
      R"("endpointPort":443,"healthUrl":"https://health.example.net/generate_204",)"
      R"("healthBootstrapIPv4":"1.1.1.1","dnsUrl":"https://dns.example.net/dns-query",)"
      R"("dnsBootstrapIPv4":"1.0.0.1","dnsProbeName":"probe.example.org",)"
      R"("dnsProbeAnswersIPv4":["93.184.216.34"]})";
  auto report = [](bool ok) {
    return std::string(R"({"schema":1,"scope":"protected_tun_configuration_check",)") +
           R"("configurationValid":)" + (ok ? "true" : "false") +
           R"(,"activationAllowed":false,"vpnVerified":false})" + "\n";
  };
  std::string padded = valid;
  padded.resize(8192, ' ');
  std::string oversized = valid;
  oversized.resize(8193, ' ');
  struct Case {
    std::string name;
    std::string input;
    bool ok;
  } cases[] = {
      {"valid", valid, true},
      {"valid_8192_bytes", padded, true},
      {"oversized_8193_bytes", oversized, false},
      {"empty", "", false},
      {"private_endpoint", std::regex_replace(valid, std::regex("8\\.8\\.4\\.4"), "192.168.1.1"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunCore({"--check-protected-tun-configuration"}, c.input);
    EXPECT_EQ(o.exit_code, c.ok ? 0 : 1) << o.err;
    EXPECT_EQ(o.out, report(c.ok));
  }
}

TEST_F(CoreBinaryTest, LocalProfileMethodsUseTheUsersProfileStore) {
  nlohmann::ordered_json profile = profile::testing::XrayHysteria2();
  profile["id"] = "a";
  const std::string metadata = R"({"id":"a","engine":"xray","transport":"hysteria2"})";

  Outcome saved = RunCore({"--request", "save_profile"}, profile.dump());
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(saved.out, R"({"schema":1,"id":"cli","ok":true,"profile":)" + metadata + "}\n");
  const std::filesystem::path store = appdata_.path() / "Vantora" / "profiles";
  EXPECT_TRUE(std::filesystem::is_regular_file(store / "61.json"));

  Outcome listed = RunCore({"--request", "list_profiles"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out, R"({"schema":1,"id":"cli","ok":true,"profiles":[)" + metadata + "]}\n");

  Outcome loaded = RunCore({"--request", "load_profile"}, "", {{"VANTORA_PROFILE_ID", "a"}});
  EXPECT_EQ(loaded.exit_code, 0);
  EXPECT_EQ(nlohmann::ordered_json::parse(loaded.out)["profile"], profile) << loaded.out;

  const std::string kLoadFailed =
      R"({"schema":1,"id":"cli","ok":false,"error":"profile_load_failed"})"
      "\n";
  for (const std::string& id : {std::string(129, 'a'), std::string("b")}) {
    Outcome o = RunCore({"--request", "load_profile"}, "", {{"VANTORA_PROFILE_ID", id}});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, kLoadFailed) << id.size();
  }

  // Input that is not JSON is refused before the store; a JSON document that is no profile
  // is refused by the store.
  Outcome invalid = RunCore({"--request", "save_profile"}, "{");
  EXPECT_EQ(invalid.exit_code, 1);
  EXPECT_EQ(invalid.out, R"({"schema":1,"id":"cli","ok":false,"error":"invalid_profile"})"
                         "\n");
  Outcome refused = RunCore({"--request", "save_profile"}, R"({"schema":1})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, R"({"schema":1,"id":"cli","ok":false,"error":"profile_save_failed"})"
                         "\n");

  // A roaming folder that is a file: the store cannot be made.
  fs::TestTempDir::Write(tokens_.path() / "roaming", "");
  Outcome no_store = RunCore({"--request", "list_profiles"}, "",
                             {{"APPDATA", (tokens_.path() / "roaming").string()}});
  EXPECT_EQ(no_store.exit_code, 1);
  EXPECT_EQ(no_store.out,
            R"({"schema":1,"id":"cli","ok":false,"error":"profile_store_unavailable"})"
            "\n");
}

// The shared objects the dynamic loader reports loading while `args` runs (LD_DEBUG=files), by
// file name; a module loaded by handle shows as its /proc/self/fd name.
using CoreRun = std::function<Outcome(const std::vector<std::string>& args,
                                       std::map<std::string, std::optional<std::string>> env)>;

std::set<std::string> LoadedObjects(const std::vector<std::string>& args,
                                    std::map<std::string, std::optional<std::string>> env,
                                    Outcome* outcome, const CoreRun& run) {
  env["LD_DEBUG"] = "files";
  *outcome = run(args, env);
  std::set<std::string> loaded;
  static const std::regex kLoad(R"(file=(\S+) +\[\d+\]; +(needed|dynamically loaded) by)");
  for (std::sregex_iterator it(outcome->err.begin(), outcome->err.end(), kLoad), end; it != end;
       ++it) {
    loaded.insert(std::filesystem::path((*it)[1].str()).filename().string());
  }
  return loaded;
}

TEST_F(CoreBinaryTest, AHostRequestLoadsOnlyTheCLibrary) {
  std::unique_ptr<CoreProcess> host = StartHost(token_path_);
  const CoreRun as_host_user = [this](const std::vector<std::string>& args,
                                      std::map<std::string, std::optional<std::string>> env) {
    return RunAsHostUser(args, "", std::move(env));
  };
  Outcome identity;
  const std::set<std::string> loaded = LoadedObjects(
      {"--request", "host_identity"}, ClientEnv(token_path_), &identity, as_host_user);
  EXPECT_EQ(identity.exit_code, 0) << identity.err;
  EXPECT_NE(identity.out.find(R"("ok":true)"), std::string::npos) << identity.out;
  // No C++ runtime, no ICU, OpenSSL, RE2 or libcurl, and no verb module.
  for (const std::string& object : loaded) {
    EXPECT_TRUE(object == "libc.so.6" || object == "libm.so.6") << object;
  }

  // The same report for a verb that needs the module shows the module and what it brings.
  Outcome listed;
  const std::set<std::string> with_module = LoadedObjects(
      {"--request", "list_profiles"}, ClientEnv(token_path_), &listed, as_host_user);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(with_module.contains("libstdc++.so.6")) << listed.err.substr(0, 2000);
  EXPECT_TRUE(std::any_of(with_module.begin(), with_module.end(), [](const std::string& name) {
    return name.starts_with("libcurl");
  })) << listed.err.substr(0, 2000);
}

TEST_F(CoreBinaryTest, AProgramWithoutItsModuleStillMakesHostRequests) {
  const std::filesystem::path program = tokens_.path() / "vantora-core";
  std::filesystem::copy_file(kCore, program);
  fs::TestTempDir::Write(tokens_.path() / "token", std::string(64, 'a') + "\n");
  auto run = [&](const std::vector<std::string>& args) {
    return CoreProcess(args, "", ClientEnv(tokens_.path() / "token"), std::nullopt, false, program)
        .Wait();
  };
  // No host serves the pipe: the program alone makes the request and reports the transport.
  Outcome identity = run({"--request", "host_identity"});
  EXPECT_EQ(identity.exit_code, 1);
  EXPECT_EQ(identity.out, kIpcFailed);
  EXPECT_EQ(identity.err, "");
  EXPECT_EQ(run({"--host", "x"}).exit_code, 2);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--self-test"}, {"--request", "list_profiles"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.exit_code, 1) << args[0];
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("vantora-core: program module: open ")) << o.err;
  }
}

TEST_F(CoreBinaryTest, HostNeedsAnAbsoluteTokenPath) {
  Outcome o = RunCore({"--host"}, "", {{"VANTORA_HOST_TOKEN_FILE", "data/host.token"}});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(std::regex_match(
      o.err,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ runHost fatal: host_token_path_required\n)")))
      << o.err;
  EXPECT_FALSE(std::filesystem::exists(tokens_.path() / "data"));
}

TEST_F(CoreBinaryTest, HostPublishesItsTokenServesAndRemovesItOnStop) {
  for (int sig : {SIGTERM, SIGINT}) {
    std::unique_ptr<CoreProcess> host = StartHost(token_path_);
    const std::string token = fs::TestTempDir::Read(token_path_);
    ASSERT_EQ(token.size(), 65u);
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}\n")));
    // The host's own account and the local system account may read it, nobody else.
    EXPECT_EQ(DaclOf(token_path_), "D:P(A;;FA;;;SY)(A;;FA;;;" + HostUserSid() + ")");

    Outcome identity =
        RunAsHostUser({"--request", "host_identity"}, "", ClientEnv(token_path_));
    EXPECT_EQ(identity.exit_code, 0) << identity.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        identity.out, m,
        std::regex(R"(\{"schema":1,"id":"cli","ok":true,"diagnostic":\{"schema":1,)"
                   R"("scope":"tracked_proxy_capability","available":false,)"
                   R"("closureReceiptsAvailable":false,"closureKeyLookupAvailable":false,)"
                   R"("crashRecoveryAvailable":false,"managedTunEpochRequired":true,)"
                   R"("vuruVPNAvailable":false,"vpnVerified":false\},)"
                   R"re("hostEpoch":"([0-9a-f]{32})"\}\n)re")))
        << identity.out;
    const std::string epoch = m[1];

    Outcome status = RunAsHostUser({"--request", "status"}, "", ClientEnv(token_path_));
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(status.out,
              R"({"schema":1,"id":"cli","ok":true,"state":"idle","hostEpoch":")" + epoch + "\"}\n");

    auto session_env = ClientEnv(token_path_);
    session_env["VANTORA_HOST_EPOCH"] = epoch;
    Outcome session = RunAsHostUser({"--request", "vuru_vpn_status"}, "", session_env);
    EXPECT_EQ(session.exit_code, 1);
    EXPECT_EQ(nlohmann::json::parse(session.out)["error"], "method_not_found");

    host->Signal(sig);
    Outcome stopped = host->Wait();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_FALSE(std::filesystem::exists(token_path_));
    EXPECT_TRUE(std::filesystem::is_empty(token_path_.parent_path()));
  }
}

TEST_F(CoreBinaryTest, SecondHostCannotReplaceARunningHostsToken) {
  std::unique_ptr<CoreProcess> first = StartHost(token_path_);
  const std::string token = fs::TestTempDir::Read(token_path_);
  Outcome o = RunAsHostUser(
      {"--host"}, "",
      {{"VANTORA_HOST_TOKEN_FILE", token_path_.string()}, {"VANTORA_PIPE_USER_SID", pipe_user_}});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("runHost fatal: "), std::string::npos) << o.err;
  EXPECT_EQ(fs::TestTempDir::Read(token_path_), token);
  EXPECT_EQ(RunAsHostUser({"--request", "status"}, "", ClientEnv(token_path_)).exit_code, 0);
}

// A build that signs with its development signer pins that signer, so the service host it builds
// admits the client programs it builds: both files of the core carry a signature the pin accepts.
TEST(CoreBinarySignature, ADevSigningBuildSignsTheCoreAndItsModuleForItsOwnPin) {
  if (!VANTORA_DEV_SIGNING_BUILD) GTEST_SKIP() << "this build keeps the publisher's pin";
  for (const char* file : {VANTORA_CORE_BINARY, VANTORA_CORE_MODULE}) {
    Status verified = winsign::VerifyAuthenticode(file, winsign::PinnedSignerSha256());
    EXPECT_TRUE(verified) << file << ": " << verified.error().Text();
  }
}

TEST_F(CoreBinaryTest, ServiceHostStopsWhenItsControlChannelCloses) {
  CoreProcess host({"--service-host"}, "", ServiceEnv(), std::nullopt, /*keep_input_open=*/true);
  ASSERT_TRUE(TokenPublished(token_path_)) << host.Err();
  // The service host examines every client: this one runs as the test's account, not as the
  // pipe's user in that user's session, so it is refused before the server sees it (whatever
  // signature the build gave the program), and the refusal is logged.
  Outcome refused = RunCore({"--request", "status"}, "", ClientEnv(token_path_));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, kIpcFailed);
  EXPECT_TRUE(std::regex_search(
      host.Err(),
      std::regex(R"(pipe_client_denied time=\S+Z pid=\d+ exe=".*vantora-core" reason=)")))
      << host.Err();
  host.CloseInput();
  Outcome stopped = host.Wait();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_FALSE(std::filesystem::exists(token_path_));
}

// What a host admits follows the account it runs as, not its verb: on root (the local system
// account here) the user-level host refuses the client the service host refuses, one run as root
// rather than as the pipe's user in that user's session, before its server sees it, for the same
// reason, and logs the refusal.
TEST_F(CoreBinaryTest, ARootHostOfEitherVerbRefusesTheSameClients) {
  VANTORA_REQUIRE_ROOT();
  std::set<std::string> reasons;
  for (const char* verb : {"--service-host", "--host"}) {
    SCOPED_TRACE(verb);
    CoreProcess host({verb}, "", ServiceEnv(), std::nullopt, /*keep_input_open=*/true);
    ASSERT_TRUE(TokenPublished(token_path_)) << host.Err();
    // Its token is the local system account's, which the pipe's user may read.
    EXPECT_EQ(DaclOf(token_path_), "D:P(A;;FA;;;SY)(A;;FR;;;" + pipe_user_ + ")");
    struct stat st {};
    ASSERT_EQ(::stat(token_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07, 0u);
    Outcome refused = RunCore({"--request", "status"}, "", ClientEnv(token_path_));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, kIpcFailed);
    const std::string log = host.Err();
    std::smatch denied;
    ASSERT_TRUE(std::regex_search(
        log, denied,
        std::regex(R"(pipe_client_denied time=\S+Z pid=\d+ exe=".*vantora-core" reason=(\S+))")))
        << log;
    reasons.insert(denied[1]);
    // The service host stops when its control channel closes, the user-level host on TERM.
    if (std::string_view(verb) == "--service-host") {
      host.CloseInput();
    } else {
      host.Signal(SIGTERM);
    }
    Outcome stopped = host.Wait();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_FALSE(std::filesystem::exists(token_path_));
  }
  EXPECT_EQ(reasons, std::set<std::string>{"session_not_interactive"});
}

TEST_F(CoreBinaryTest, RootHostWithoutAPipeUserPublishesNothing) {
  VANTORA_REQUIRE_ROOT();
  Outcome o = RunCore(
      {"--host"}, "",
      {{"VANTORA_HOST_TOKEN_FILE", token_path_.string()}, {"VANTORA_PIPE_USER_SID", std::nullopt}});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find(" runHost fatal: host_token_caller_invalid"), std::string::npos) << o.err;
  EXPECT_TRUE(std::filesystem::is_empty(token_path_.parent_path()));
}

TEST_F(CoreBinaryTest, TokenThatCannotBePublishedEndsTheStart) {
  // Every rename onto the token fails as if another process held it open.
  platform::FaultRule rule = platform::FailRule("fs.rename_replace", 32, 1, 0);
  rule.match = "host.token";
  ASSERT_TRUE(platform::AddFaultRule(rule));
  Outcome o = RunCore(
      {"--host"}, "",
      {{"VANTORA_HOST_TOKEN_FILE", token_path_.string()}, {"VANTORA_PIPE_USER_SID", pipe_user_}});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("runHost fatal: atomic replacement failed after 8 attempts"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(std::filesystem::is_empty(token_path_.parent_path()));
}

// The route journal of an earlier session that never finished, in the host's data root.
constexpr std::string_view kPendingRouteJournal =
    R"({"schema":1,"id":"tx-0123456789abcdef0123456789abcdef","state":"recovery_required",)"
    R"("createdAt":"2026-12-14T17:00:00Z","routes":[{"route":{"destination":"198.18.255.254/32",)"
    R"("owner":"tunnel","gateway":""},"interfaceIndex":12,"gateway":""}]})";

TEST_F(CoreBinaryTest, HostRefusesProfileWorkWhileRecoveryIsOwed) {
  const std::filesystem::path journal = token_path_.parent_path() / "network.recovery.json";
  std::filesystem::create_directories(token_path_.parent_path());
  nlohmann::ordered_json profile = profile::testing::XrayHysteria2();
  profile["id"] = "a";
  struct Case {
    std::string_view journal;
    std::string state;
    std::string refusal;
  } cases[] = {
      {kPendingRouteJournal, "recovery_required", "recovery_required"},
      // A journal that cannot be read leaves the answer unknown: nothing starts either.
      {R"({"schema":1})", "recovery_unknown", "guard_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    fs::TestTempDir::Write(journal, c.journal);
    std::unique_ptr<CoreProcess> host = StartHost(token_path_);
    Outcome status = RunAsHostUser({"--request", "status"}, "", ClientEnv(token_path_));
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(nlohmann::json::parse(status.out)["state"], c.state) << status.out;
    Outcome start =
        RunAsHostUser({"--request", "start_profile"}, profile.dump(), ClientEnv(token_path_));
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(nlohmann::json::parse(start.out)["error"], c.refusal) << start.out;
    host->Signal(SIGTERM);
    EXPECT_EQ(host->Wait().exit_code, 0);
    // The host only reads the journal.
    EXPECT_EQ(fs::TestTempDir::Read(journal), c.journal);
  }
  // Once the journal is gone, the host reports its engines again.
  std::filesystem::remove(journal);
  std::unique_ptr<CoreProcess> host = StartHost(token_path_);
  Outcome status = RunAsHostUser({"--request", "status"}, "", ClientEnv(token_path_));
  EXPECT_EQ(nlohmann::json::parse(status.out)["state"], "idle") << status.out;
}

// The network methods are the service host's alone: the user-level host answers each of them as
// it answers a method it does not know, and leaves the route journal alone.
TEST_F(CoreBinaryTest, UserLevelHostOffersNoNetworkOrUpdateMethods) {
  const std::filesystem::path journal = token_path_.parent_path() / "network.recovery.json";
  std::filesystem::create_directories(token_path_.parent_path());
  fs::TestTempDir::Write(journal, kPendingRouteJournal);
  std::unique_ptr<CoreProcess> host = StartHost(token_path_);
  for (std::string_view method :
       {"network_lab_start", "network_lab_status", "network_dns_lab_start", "network_udp_lab_start",
        "network_packet_lab_start", "network_roundtrip_lab_start", "network_dns_hijack_lab_start",
        "network_lab_hold_start", "network_recovery_inspect", "network_recovery_reconcile",
        "network_managed_admission", "network_protection_status",
        // Updates are the service host's too.
        "update.apply", "update.status"}) {
    Outcome o = RunAsHostUser({"--request", std::string(method)}, "", ClientEnv(token_path_));
    EXPECT_EQ(o.exit_code, 1) << method << ": " << o.err;
    EXPECT_TRUE(std::regex_match(
        o.out, std::regex(R"(\{"schema":1,"id":"cli","ok":false,"error":"method_not_found",)"
                          R"("hostEpoch":"[0-9a-f]{32}"\}\n)")))
        << method << ": " << o.out;
  }
  host->Signal(SIGTERM);
  EXPECT_EQ(host->Wait().exit_code, 0);
  EXPECT_EQ(fs::TestTempDir::Read(journal), kPendingRouteJournal);
}

// `validate_profile` has the engine beside the host test the compiled profile: a copy of the
// program with an engines folder of its own, holding the engine double as mihomo and its build
// record, and no xray.
TEST_F(CoreBinaryTest, HostValidatesProfilesWithTheEnginesBesideIt) {
  const std::filesystem::path install = tokens_.path() / "install";
  const std::filesystem::path engines = install / "engines";
  std::filesystem::create_directories(engines);
  std::filesystem::copy_file(kCore, install / "vantora-core");
  std::filesystem::copy_file(kModule, install / kModule.filename());
  ASSERT_TRUE(
      vantora::testing::InstallEngine(engines, "mihomo", vantora::testing::EngineDoublePath()));
  std::unique_ptr<CoreProcess> host =
      StartHost(token_path_, std::nullopt, {}, install / "vantora-core");

  // The client is the copy as well: it talks only to a host of its own install folder.
  auto validate = [&](const std::string& document) {
    Outcome o = RunAsHostUser({"--request", "validate_profile"}, document, ClientEnv(token_path_),
                              install / "vantora-core");
    nlohmann::json reply = nlohmann::json::parse(o.out, nullptr, /*allow_exceptions=*/false);
    EXPECT_EQ(o.exit_code, reply.value("ok", false) ? 0 : 1) << o.out << o.err;
    return reply.value("ok", false) ? std::string("ok") : reply.value("error", o.out);
  };
  const std::string mihomo = profile::testing::MihomoHysteria2().dump();
  EXPECT_EQ(validate(mihomo), "ok");
  // The core's own test refuses the configuration.
  fs::TestTempDir::Write(engines / "mihomo.double.json", R"({"check":"exit1"})");
  EXPECT_EQ(validate(mihomo), "engine_rejected_profile");
  std::filesystem::remove(engines / "mihomo.double.json");
  EXPECT_EQ(validate(mihomo), "ok");
  // No xray in the engines folder.
  EXPECT_EQ(validate(profile::testing::XrayHysteria2().dump()), "engine_rejected_profile");
  // What does not parse never reaches an engine.
  EXPECT_EQ(validate(R"({"schema":1})"), "invalid_profile");

  host->Signal(SIGTERM);
  EXPECT_EQ(host->Wait().exit_code, 0);
}

// The managed experiment, opted into by the administrator's marker beside a copy of the program:
// the service host installs the managed tunnel starter, builds no VPN session, serves and stops
// cleanly. A marker with other text leaves the host in the legacy mode, which starts as well.
TEST_F(CoreBinaryTest, ServiceHostServesTheManagedExperimentFromItsMarker) {
  VANTORA_REQUIRE_ROOT();
  const std::filesystem::path install = tokens_.path() / "install";
  std::filesystem::create_directories(install / "engines");
  std::filesystem::copy_file(kCore, install / "vantora-core");
  std::filesystem::copy_file(kModule, install / kModule.filename());
  struct Case {
    const char* marker;
    bool vpn_session;
  };
  for (const Case& c : {Case{"VANTORA_MANAGED_TUN_EXPERIMENTAL_V1", false},
                        Case{"something else", true}}) {
    const char* text = c.marker;
    SCOPED_TRACE(text);
    fs::TestTempDir::Write(install / "managed-tun.allow", text);
    ::chmod((install / "managed-tun.allow").c_str(), 0644);
    CoreProcess host({"--service-host"}, "", ServiceEnv(), std::nullopt,
                     /*keep_input_open=*/true, install / "vantora-core");
    ASSERT_TRUE(TokenPublished(token_path_)) << host.Err();
    host.CloseInput();
    Outcome stopped = host.Wait();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    // The VPN session retires an earlier run's engine leftovers at start, and says so.
    EXPECT_EQ(stopped.err.find("cleanResources: starting") != std::string::npos, c.vpn_session)
        << stopped.err;
    EXPECT_FALSE(std::filesystem::exists(token_path_));
  }
}

TEST_F(CoreBinaryTest, ServiceHostReportsEarlierRoutesAtStart) {
  std::filesystem::create_directories(token_path_.parent_path());
  fs::TestTempDir::Write(token_path_.parent_path() / "network.recovery.json", kPendingRouteJournal);
  CoreProcess host({"--service-host"}, "", ServiceEnv(), std::nullopt, /*keep_input_open=*/true);
  ASSERT_TRUE(TokenPublished(token_path_)) << host.Err();
  host.CloseInput();
  Outcome stopped = host.Wait();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  // One line of JSON, first on standard output. A journal without route checkpoints is not one
  // the host may settle on its own, so the report names it and nothing is cleared.
  EXPECT_EQ(stopped.out, R"({"schema":1,"scope":"absent_tun_lab_recovery","state":"blocked",)"
                         R"("sessionId":"tx-0123456789abcdef0123456789abcdef","cleared":false,)"
                         R"("adapterCleared":false,"blocker":"unsupported_recovery_scope"})"
                         "\n");
  EXPECT_EQ(fs::TestTempDir::Read(token_path_.parent_path() / "network.recovery.json"),
            kPendingRouteJournal);
}

// The service host starts in a fixed order: the update manager (here without the staging folder
// it cannot make, which it says), then the report of an earlier session's routes, then the VPN
// session, whose retirement of an earlier run's engine comes last. Both streams in one, as the
// service wrapper appends them to one log.
TEST_F(CoreBinaryTest, ServiceHostReportsRoutesBeforeItsVpnSessionRetiresTheEarlierEngine) {
  VANTORA_REQUIRE_ROOT();
  const std::filesystem::path data = token_path_.parent_path();
  std::filesystem::create_directories(data);
  fs::TestTempDir::Write(data / "network.recovery.json", kPendingRouteJournal);
  // The update manager's staging folder cannot be made.
  platform::FaultRule staging = platform::FailRule("fs.mkdir", 5, 1, 0);
  staging.match = "update-staging";
  ASSERT_TRUE(platform::AddFaultRule(staging));
  CoreProcess host({"--service-host"}, "", ServiceEnv(), std::nullopt, /*keep_input_open=*/true,
                   kCore, /*threads_kill=*/false, /*one_stream=*/true);
  ASSERT_TRUE(TokenPublished(token_path_)) << host.Err();
  host.CloseInput();
  Outcome stopped = host.Wait();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  const std::string& log = stopped.err;
  const size_t update = log.find("update manager unavailable: update_staging_acl_failed");
  const size_t report = log.find(R"({"schema":1,"scope":"absent_tun_lab_recovery","state":"blocked")");
  const size_t retired = log.find("cleanResources: starting");
  ASSERT_NE(update, std::string::npos) << log;
  ASSERT_NE(report, std::string::npos) << log;
  ASSERT_NE(retired, std::string::npos) << log;
  EXPECT_LT(update, report) << log;
  EXPECT_LT(report, retired) << log;
}

// The remote health check of a TUN profile asks the engine manager first whether the running
// tunnel serves that profile and owns its recovery state: with no tunnel the guard fails
// ("tun_network_host_unavailable"), which the reply gives as "guard_unavailable", and no engine
// is probed.
TEST_F(CoreBinaryTest, TunHealthCheckWithoutATunnelIsRefusedByItsGuard) {
  std::unique_ptr<CoreProcess> host = StartHost(token_path_);
  Outcome identity = RunAsHostUser({"--request", "host_identity"}, "", ClientEnv(token_path_));
  ASSERT_EQ(identity.exit_code, 0) << identity.out << identity.err;
  auto env = ClientEnv(token_path_);
  env["VANTORA_HOST_EPOCH"] = nlohmann::json::parse(identity.out)["hostEpoch"].get<std::string>();
  nlohmann::ordered_json tun = profile::testing::Nimbar();
  tun["tun"] = {{"enabled", true}, {"autoRoute", false}, {"strictRoute", false}};
  tun["healthUrl"] = "https://health.example.com/";
  Outcome health = RunAsHostUser({"--request", "health_remote"}, tun.dump(), env);
  EXPECT_EQ(health.exit_code, 1);
  EXPECT_EQ(nlohmann::json::parse(health.out)["error"], "guard_unavailable") << health.out;
  // A proxy profile still reaches the engines, which have nothing running.
  Outcome proxy =
      RunAsHostUser({"--request", "health_remote"}, profile::testing::Nimbar().dump(), env);
  EXPECT_EQ(proxy.exit_code, 1);
  EXPECT_EQ(nlohmann::json::parse(proxy.out)["error"], "engine_start_failed") << proxy.out;
  host->Signal(SIGTERM);
  EXPECT_EQ(host->Wait().exit_code, 0);
}

// The service host builds its VPN session before it serves: an earlier run's owner marker that
// does not decode stands for an unknown owner and the host starts; one that cannot be read ends
// the start.
TEST_F(CoreBinaryTest, ServiceHostStartsItsVpnSessionFromTheOwnerMarker) {
  VANTORA_REQUIRE_ROOT();
  const std::filesystem::path work = token_path_.parent_path() / "engine-work";
  const std::filesystem::path marker = work / "vuru-vpn.owner.json";
  std::filesystem::create_directories(work);
  ::chmod(token_path_.parent_path().c_str(), 0711);
  ::chmod(work.c_str(), 0700);
  fs::TestTempDir::Write(marker, R"({"name":"VantoraVuru-ui","ind)");
  ::chmod(marker.c_str(), 0600);
  {
    CoreProcess host({"--service-host"}, "", ServiceEnv(), std::nullopt, /*keep_input_open=*/true);
    ASSERT_TRUE(TokenPublished(token_path_)) << host.Err();
    host.CloseInput();
    Outcome stopped = host.Wait();
    EXPECT_NE(
        stopped.err.find("vuru_owner_marker_unknown_owner error=vuru_recovery_marker_invalid"),
        std::string::npos)
        << stopped.err;
    // The unknown owner's adapters are looked for by the naming rule; none is left, so the
    // recovered engine retires the marker and the host stops cleanly.
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  std::filesystem::remove(marker);
  std::filesystem::create_directory(marker);
  CoreProcess host({"--service-host"}, "", ServiceEnv(), std::nullopt, /*keep_input_open=*/true);
  Outcome failed = host.Wait();
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("runHost fatal: vuru_recovery_marker_unreadable"), std::string::npos)
      << failed.err;
  EXPECT_FALSE(std::filesystem::exists(token_path_));
}

// The protected child's entry is switched off: well-formed or not, its arguments end the process
// with exit code 1 and nothing on either stream.
TEST_F(CoreBinaryTest, ProtectedChildEntryAnswersOneSilentlyForAnyArguments) {
  const std::string pipe = R"(\\.\pipe\vantora-launch-v1-)" + std::string(63, '0') + "1";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--protected-launch-pipe", pipe, "--protected-parent-handle", "5"},
        {"--protected-launch-pipe", pipe, "--protected-parent-handle", "05"},
        {"--protected-launch-pipe", pipe},
        {}}) {
    args.insert(args.begin(), "--protected-service-host-launch");
    Outcome o = RunCore(args);
    EXPECT_EQ(o.exit_code, 1) << args.size();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

// A trusted protected marker alone selects a mode the policy refuses: the service host ends
// before its job, token or listener exist, with one fatal line and no token.
TEST_F(CoreBinaryTest, ServiceHostWithALoneProtectedMarkerEndsBeforeItsToken) {
  VANTORA_REQUIRE_ROOT();
  const std::filesystem::path install = tokens_.path() / "install";
  std::filesystem::create_directories(install);
  std::filesystem::copy_file(kCore, install / "vantora-core");
  std::filesystem::copy_file(kModule, install / kModule.filename());
  const std::filesystem::path marker = install / service::kProtectedTunMarkerFile;
  fs::TestTempDir::Write(marker, std::string(service::kProtectedTunMarker));
  ::chmod(marker.c_str(), 0644);
  CoreProcess host({"--service-host"}, "", ServiceEnv(), std::nullopt, /*keep_input_open=*/true,
                   install / "vantora-core");
  Outcome failed = host.Wait();
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(std::regex_match(
      failed.err,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ runHost fatal: )"
                 R"(protected_tun_native_policy_acceptance_required\n)")))
      << failed.err;
  EXPECT_FALSE(std::filesystem::exists(token_path_));
}

// A service host in the tracked proxy mode opens its two record folders in the data folder before
// it serves: a folder another account owns, or a link in its place, ends the start with the
// store's code, and no token is published.
TEST_F(CoreBinaryTest, TrackedServiceHostRefusesRecordFoldersItCannotTrust) {
  VANTORA_REQUIRE_ROOT();
  const std::filesystem::path install = tokens_.path() / "install";
  std::filesystem::create_directories(install);
  std::filesystem::copy_file(kCore, install / "vantora-core");
  std::filesystem::copy_file(kModule, install / kModule.filename());
  const std::filesystem::path marker = install / service::kTrackedProxyMarkerFile;
  fs::TestTempDir::Write(marker, std::string(service::kTrackedProxyMarker));
  ::chmod(marker.c_str(), 0644);
  const std::filesystem::path data = token_path_.parent_path();
  const std::filesystem::path closures = data / "proxy-closures";
  const std::filesystem::path recovery = data / "proxy-recovery";

  struct Row {
    const char* name;
    std::function<void()> plant;
    const char* code;  // "" when the host starts
  };
  const std::vector<Row> rows = {
      {"closures of another account", [&] { ::chown(closures.c_str(), 65534, 65534); },
       "proxy_closure_store_untrusted"},
      {"closures as a link",
       [&] {
         std::filesystem::remove(closures);
         std::filesystem::create_directory(data / "elsewhere");
         ::chmod((data / "elsewhere").c_str(), 0700);
         std::filesystem::create_directory_symlink(data / "elsewhere", closures);
       },
       "proxy_closure_store_untrusted"},
      {"recovery of another account", [&] { ::chown(recovery.c_str(), 65534, 65534); },
       "proxy_recovery_store_untrusted"},
      {"both the host's own", [] {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    ::chmod(data.c_str(), 0711);
    for (const std::filesystem::path& folder : {closures, recovery}) {
      std::filesystem::create_directory(folder);
      ::chmod(folder.c_str(), 0700);
    }
    row.plant();
    CoreProcess host({"--service-host"}, "", ServiceEnv(), std::nullopt, /*keep_input_open=*/true,
                     install / "vantora-core");
    if (*row.code == '\0') {
      ASSERT_TRUE(TokenPublished(token_path_)) << host.Err();
      host.CloseInput();
      Outcome stopped = host.Wait();
      EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
      continue;
    }
    Outcome failed = host.Wait();
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.err.find(std::string("runHost fatal: ") + row.code), std::string::npos)
        << failed.err;
    EXPECT_FALSE(std::filesystem::exists(token_path_));
  }
}

// A raw client of the host's pipe, which must be the built program run by `host_account`.
std::string RawToHost(const std::string& bytes, const std::string& host_account) {
  const platform::PipeServerCheck server{platform::ParseSid(host_account).value(),
                                         platform::ImageAt(kCore)};
  Result<platform::PipeClient> client = platform::OpenPipe(host::kControlPipeName, server);
  if (!client) return "open failed: " + client.error().Text();
  (void)client->Write(Context::Background(), bytes);
  std::string out;
  char buffer[4096];
  ScopedContext ctx = WithTimeout(Context::Background(), 20s);
  for (Result<size_t> n; (n = client->Read(ctx.ctx, buffer));) out.append(buffer, *n);
  return out;
}

TEST_F(CoreBinaryTest, HostAnswersRawClientsByTheProtocolRules) {
  VANTORA_REQUIRE_ROOT();
  std::unique_ptr<CoreProcess> host = StartHost(token_path_);
  std::string token = fs::TestTempDir::Read(token_path_);
  token.pop_back();

  std::string oversized(host::kMaxMessageBytes + 1, ' ');
  oversized.replace(0, 1, "{");
  EXPECT_EQ(RawToHost(oversized, HostUserSid()),
            R"({"schema":1,"id":"","ok":false,"error":"invalid_request"})"
            "\n");

  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  host::Request request{1, wrong, "x7", "host_identity", "", "", ""};
  EXPECT_EQ(RawToHost(host::EncodeRequest(request).value() + "\n", HostUserSid()),
            R"({"schema":1,"id":"x7","ok":false,"error":"unauthorized"})"
            "\n");

  // The same refusal through the per-request client, which exits 1.
  const std::filesystem::path wrong_file = token_path_.parent_path() / "wrong";
  fs::TestTempDir::Write(wrong_file, wrong);
  GiveToHostUser(token_path_.parent_path());
  Outcome o = RunAsHostUser({"--request", "host_identity"}, "", ClientEnv(wrong_file));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, R"({"schema":1,"id":"cli","ok":false,"error":"unauthorized"})"
                   "\n");
}

TEST_F(CoreBinaryTest, UserLevelHostServesItsOwnAccount) {
  VANTORA_REQUIRE_ROOT();
  Result<platform::testing::Account> account = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(account) << account.error().Text();
  // The machine's shared folders, as an installed machine has them.
  ASSERT_TRUE(platform::EnsurePipeFolder());
  ASSERT_TRUE(platform::EnsureSidecarFolder());
  const std::filesystem::path dir = tokens_.path() / "user";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), account->uid, account->gid), 0);
  const std::filesystem::path token_path = dir / "host.token";

  std::unique_ptr<CoreProcess> host = StartHost(token_path, *account, dir / "roaming");
  const std::string user = platform::SidForUid(account->uid).ToString();
  EXPECT_EQ(DaclOf(token_path), "D:P(A;;FA;;;SY)(A;;FA;;;" + user + ")");
  CoreProcess client({"--request", "status"}, "", ClientEnv(token_path), *account);
  Outcome o = client.Wait();
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find(R"("state":"idle")"), std::string::npos) << o.out;
  host->Signal(SIGTERM);
  EXPECT_EQ(host->Wait().exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(token_path));
}

}  // namespace
}  // namespace vantora::core
