#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/pipe/pipe_client.h"
#include "client/runtime/platform/pipe/pipe_name.h"
#include "client/runtime/platform/pipe/pipe_peer.h"
#include "client/runtime/platform/pipe/pipe_server.h"
#include "client/runtime/platform/pipe/pipe_test_support.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::platform {
namespace {

using testing::Account;
using testing::EnsureTestAccount;
using testing::RunAs;
using testing::ScopedMachineRoot;
using testing::SelfPath;
using testing::TestPeer;
using testing::TestPeerPath;
using testing::WaitUntilPolling;

constexpr char kName[] = R"(\\.\pipe\vantora-test-pipe)";

PipeInstanceOptions Options(std::string security, bool first = false,
                            uint32_t max = kPipeUnlimitedInstances) {
  PipeInstanceOptions options;
  options.security = std::move(security);
  options.first_instance = first;
  options.max_instances = max;
  return options;
}

PipeInstanceOptions FirstInstance() { return Options("", true); }

// This test program serves in-process pipes as root: a client checks for exactly that.
PipeServerCheck SelfCheck() { return PipeServerCheck::LocalSystem(ImageAt(SelfPath())); }

std::string ReadAll(PipeInstance& instance, const Context& ctx) {
  std::string out;
  char buf[64];
  while (Result<size_t> n = instance.Read(ctx, buf)) out.append(buf, *n);
  return out;
}

// The SDDL the control listener uses for a user SID.
std::string ListenerSddl(const Sid& user) {
  return "D:P(A;;GA;;;SY)(A;;0x12019b;;;" + user.ToString() + ")";
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EnsurePipeFolder());
    // Servers of other accounts record their pipes' exact descriptors in the machine's shared
    // sidecar folder, which root makes on first use, as the service does on a real machine.
    ASSERT_TRUE(CreatePipeInstance(R"(\\.\pipe\vantora-test-setup)", Options("D:P(A;;GA;;;SY)")));
  }

  std::filesystem::path EndpointPath(std::string_view name = kName) {
    return PipeFolder() / *PipeEndpointName(name);
  }

  ScopedMachineRoot root_;
  Context bg_ = Context::Background();
};

TEST_F(PipeTest, RoundTripAndPeerGone) {
  Result<PipeInstance> server = CreatePipeInstance(kName, {});
  ASSERT_TRUE(server) << server.error().Text();
  Result<PipeClient> client = OpenPipe(kName, SelfCheck());
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(server->Accept(bg_));
  EXPECT_EQ(client->Server().pid, getpid());
  EXPECT_EQ(client->Server().sid, LocalSystemSid());
  Result<PipePeerInfo> me = server->Client();
  ASSERT_TRUE(me);
  EXPECT_EQ(me->pid, getpid());
  EXPECT_EQ(me->sid, LocalSystemSid());
  EXPECT_EQ(server->ClientSessionId().value_or(99), 0u);

  ASSERT_TRUE(client->Write(bg_, "ping"));
  char buf[16];
  Result<size_t> n = server->Read(bg_, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ping");
  ASSERT_TRUE(server->Write(bg_, "pong"));
  n = client->Read(bg_, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "pong");

  // The server drops the client: the client sees a broken pipe, the instance has no client.
  ASSERT_TRUE(server->Disconnect());
  EXPECT_TRUE(client->Read(bg_, buf).error().HasWinCode(win::kErrorBrokenPipe));
  EXPECT_TRUE(server->Read(bg_, buf).error().HasWinCode(win::kErrorPipeNotConnected));

  // The same instance serves the next client; when that one closes the server sees 109.
  Result<PipeClient> next = OpenPipe(kName, SelfCheck());
  ASSERT_TRUE(next);
  ASSERT_TRUE(server->Accept(bg_));
  ASSERT_TRUE(next->Write(bg_, "bye"));
  next->Close();
  EXPECT_EQ(ReadAll(*server, bg_), "bye");
  EXPECT_TRUE(server->Read(bg_, buf).error().HasWinCode(win::kErrorBrokenPipe));
  EXPECT_TRUE(server->Write(bg_, "x").error().HasWinCode(win::kErrorBrokenPipe));

  // Closing the last instance gives the name up.
  server->Close();
  EXPECT_FALSE(std::filesystem::exists(EndpointPath()));
  Result<PipeClient> none = OpenPipe(kName, SelfCheck());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().HasWinCode(win::kErrorFileNotFound));
}

TEST_F(PipeTest, FirstInstanceRefusedWhileTheNameIsOwned) {
  // In this process: a first instance needs the name to be free; a later one shares it.
  Result<PipeInstance> first = CreatePipeInstance(kName, FirstInstance());
  ASSERT_TRUE(first) << first.error().Text();
  Result<PipeInstance> again = CreatePipeInstance(kName, FirstInstance());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().HasWinCode(win::kErrorAccessDenied)) << again.error().Text();
  Result<PipeInstance> second = CreatePipeInstance(R"(\\.\PIPE\Vantora-Test-Pipe)", {});
  ASSERT_TRUE(second) << second.error().Text();
  first->Close();
  // The shared endpoint lives on with the second instance.
  EXPECT_TRUE(OpenPipe(kName, SelfCheck()));
  second->Close();
  EXPECT_TRUE(CreatePipeInstance(kName, FirstInstance()));
}

TEST_F(PipeTest, NameServedByAnotherProcessIsRefused) {
  TestPeer peer("hold", kName, 0, 0);
  ASSERT_EQ(peer.ReadLine().value_or(""), "ready " + std::to_string(peer.pid()));
  for (bool first : {true, false}) {
    Result<PipeInstance> mine = CreatePipeInstance(kName, Options("", first));
    ASSERT_FALSE(mine) << "first_instance=" << first;
    EXPECT_TRUE(mine.error().HasWinCode(win::kErrorAccessDenied)) << mine.error().Text();
  }
  // The owner's endpoint was left alone.
  Result<PipeClient> client =
      OpenPipe(kName, PipeServerCheck::LocalSystem(ImageAt(TestPeerPath())));
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(client->Server().pid, peer.pid());
}

TEST_F(PipeTest, KilledServersSocketIsReplaced) {
  {
    TestPeer peer("hold", kName, 0, 0);
    ASSERT_TRUE(peer.ReadLine());
    peer.Kill();
  }
  ASSERT_TRUE(std::filesystem::is_socket(std::filesystem::symlink_status(EndpointPath())));
  // The dead server's socket refuses connections: clients see "no server".
  Result<PipeClient> stale = OpenPipe(kName, SelfCheck());
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().HasWinCode(win::kErrorFileNotFound)) << stale.error().Text();

  Result<PipeInstance> server = CreatePipeInstance(kName, FirstInstance());
  ASSERT_TRUE(server) << server.error().Text();
  Result<PipeClient> client = OpenPipe(kName, SelfCheck());
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(client->Server().pid, getpid());
}

TEST_F(PipeTest, LeftoversAtTheNameAreReplacedWithoutFollowingThem) {
  const std::filesystem::path endpoint = EndpointPath();
  const std::filesystem::path target = root_.path() / "victim";
  { std::ofstream(target) << "keep"; }
  std::filesystem::create_symlink(target, endpoint);
  Result<PipeInstance> server = CreatePipeInstance(kName, FirstInstance());
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_TRUE(std::filesystem::is_socket(std::filesystem::symlink_status(endpoint)));
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

TEST_F(PipeTest, ForeignListenerAtTheNameIsNotTakenOver) {
  // A process that ignores the lock and listens on the name: its socket is live, so it stays.
  const std::filesystem::path endpoint = EndpointPath();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << endpoint;
  ASSERT_EQ(listen(fd, 4), 0);
  Result<PipeInstance> server = CreatePipeInstance(kName, FirstInstance());
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().HasWinCode(win::kErrorAccessDenied)) << server.error().Text();
  close(fd);
  // Once it is gone its socket is stale and replaced.
  EXPECT_TRUE(CreatePipeInstance(kName, FirstInstance()));
}

// What another account can leave in the shared pipe folder while the root server is down,
// planted from a child process of that account that keeps running (and so keeps its locks and
// listening sockets) until released.
TEST_F(PipeTest, RootTakesTheNameFromWhatAnotherAccountPlantedOrHolds) {
  VANTORA_REQUIRE_ROOT();
  Result<Account> other = EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  const std::filesystem::path socket_path = EndpointPath();
  const std::filesystem::path lock_path = socket_path.string() + ".lock";
  auto listen_at = [socket_path](bool keep_listening) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    if (listen(fd, 4) != 0) return false;
    if (!keep_listening) close(fd);
    return true;
  };
  auto held_lock = [lock_path] {
    const int fd = open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  };
  struct Case {
    const char* what;
    std::function<int()> plant;
  };
  const Case cases[] = {
      {"a lock it holds and a socket it listens on",
       [&] { return held_lock() && listen_at(true) ? 0 : 1; }},
      {"a server of its own",
       [] {
         // Kept until the child is released: the server holds the name meanwhile.
         auto* server = new Result<PipeInstance>(CreatePipeInstance(kName, FirstInstance()));
         return *server ? 0 : 1;
       }},
      {"a lock left unlocked and a dead socket",
       [&] {
         const int fd = open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
         return fd >= 0 && close(fd) == 0 && listen_at(false) ? 0 : 1;
       }},
      {"links at both names",
       [&] {
         std::error_code ec;
         std::filesystem::create_symlink("/etc/passwd", lock_path, ec);
         std::filesystem::create_symlink("/etc/passwd", socket_path, ec);
         return ec ? 1 : 0;
       }},
      {"folders at both names",
       [&] {
         std::error_code ec;
         std::filesystem::create_directory(lock_path, ec);
         std::filesystem::create_directories(socket_path / "inside", ec);
         return ec ? 1 : 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(lock_path);
    std::filesystem::remove_all(socket_path);
    testing::HeldAs planted(*other, c.plant);
    ASSERT_TRUE(planted.Ready());
    {
      Result<PipeInstance> server = CreatePipeInstance(kName, FirstInstance());
      ASSERT_TRUE(server) << server.error().Text();
      struct stat lock {};
      ASSERT_EQ(lstat(lock_path.c_str(), &lock), 0);
      EXPECT_TRUE(S_ISREG(lock.st_mode));
      EXPECT_EQ(lock.st_uid, 0u);
      Result<PipeClient> client = OpenPipe(kName, SelfCheck());
      ASSERT_TRUE(client) << client.error().Text();
      EXPECT_EQ(client->Server().pid, getpid());
      ASSERT_TRUE(server->Accept(bg_));
      client->Close();
      ASSERT_TRUE(server->Disconnect());
      // Whatever the other account runs or leaves behind when it ends does not take it back.
      EXPECT_EQ(planted.Release(), 0);
      Result<PipeClient> after = OpenPipe(kName, SelfCheck());
      ASSERT_TRUE(after) << after.error().Text();
      EXPECT_EQ(after->Server().pid, getpid());
    }
    // Root's own files are what the next run finds; it starts again.
    EXPECT_TRUE(CreatePipeInstance(kName, FirstInstance()));
  }
}

TEST_F(PipeTest, ClientThatLeftBeforeAcceptGives232AndServingGoesOn) {
  Result<PipeInstance> server = CreatePipeInstance(kName, {});
  ASSERT_TRUE(server);
  {
    Result<PipeClient> gone = OpenPipe(kName, SelfCheck());
    ASSERT_TRUE(gone);
    ASSERT_TRUE(gone->Write(bg_, "lost"));
  }
  Status accepted = server->Accept(bg_);
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().HasWinCode(win::kErrorNoData)) << accepted.error().Text();
  EXPECT_FALSE(server->Connected());

  Result<PipeClient> next = OpenPipe(kName, SelfCheck());
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->Write(bg_, "hello"));
  ASSERT_TRUE(server->Accept(bg_));
  char buf[16];
  Result<size_t> n = server->Read(bg_, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");
}

TEST_F(PipeTest, AcceptAndReadEndPromptlyWhenCancelled) {
  Result<PipeInstance> server = CreatePipeInstance(kName, {});
  ASSERT_TRUE(server);

  enum class Stop { kCancel, kDeadline, kClose };
  for (Stop stop : {Stop::kCancel, Stop::kDeadline, Stop::kClose}) {
    for (bool read : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "stop=" << static_cast<int>(stop) << " read=" << read);
      Result<PipeInstance> instance = CreatePipeInstance(kName, {});
      ASSERT_TRUE(instance);
      std::optional<PipeClient> client;
      if (read) {
        // Both instances are free; whichever accepts, `instance` needs its own client.
        Result<PipeClient> opened = OpenPipe(kName, SelfCheck());
        ASSERT_TRUE(opened);
        client = std::move(*opened);
        ASSERT_TRUE(instance->Accept(bg_));
      }
      ManualClock clock;
      ScopedContext scope = stop == Stop::kDeadline
                                ? WithTimeout(Context::Background(clock), std::chrono::seconds(30))
                                : WithCancel(Context::Background());
      std::atomic<pid_t> tid{0};
      Status result;
      std::jthread waiter([&] {
        tid = gettid();
        char buf[8];
        result =
            read ? Status(instance->Read(scope.ctx, buf).error()) : instance->Accept(scope.ctx);
      });
      while (tid == 0) std::this_thread::yield();
      ASSERT_TRUE(WaitUntilPolling(tid));
      const auto started = std::chrono::steady_clock::now();
      switch (stop) {
        case Stop::kCancel:
          scope.cancel.Cancel();
          break;
        case Stop::kDeadline:
          clock.Advance(std::chrono::seconds(30));
          break;
        case Stop::kClose:
          instance->Close();
          break;
      }
      waiter.join();
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().HasWinCode(win::kErrorOperationAborted)) << result.error().Text();
      if (stop == Stop::kDeadline) {
        EXPECT_NE(result.error().Text().find("context deadline exceeded"), std::string::npos);
      }
    }
  }
}

TEST_F(PipeTest, BusyWhenEveryInstanceHasAClient) {
  for (uint32_t instances : {1u, 2u}) {
    SCOPED_TRACE(instances);
    std::vector<PipeInstance> servers;
    for (uint32_t i = 0; i < instances; ++i) {
      Result<PipeInstance> s = CreatePipeInstance(kName, Options("", false, instances));
      ASSERT_TRUE(s) << s.error().Text();
      servers.push_back(std::move(*s));
    }
    Result<PipeInstance> extra = CreatePipeInstance(kName, Options("", false, instances));
    ASSERT_FALSE(extra);
    EXPECT_TRUE(extra.error().HasWinCode(win::kErrorPipeBusy));

    std::vector<PipeClient> clients;
    for (uint32_t i = 0; i < instances; ++i) {
      Result<PipeClient> c = OpenPipe(kName, SelfCheck());
      ASSERT_TRUE(c) << c.error().Text();
      clients.push_back(std::move(*c));
    }
    Result<PipeClient> busy = OpenPipe(kName, SelfCheck());
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().HasWinCode(win::kErrorPipeBusy)) << busy.error().Text();
  }
}

TEST_F(PipeTest, PeerPidAndUidOfAClientUnderAnotherAccount) {
  VANTORA_REQUIRE_ROOT();
  Result<Account> other = EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  const Sid other_sid = SidForUid(other->uid);
  Result<PipeInstance> server = CreatePipeInstance(kName, Options(ListenerSddl(other_sid)));
  ASSERT_TRUE(server) << server.error().Text();

  Status accepted;
  std::string said;
  std::optional<PipePeerInfo> peer;
  Result<uint32_t> session = Error("not asked");
  std::jthread serve([&] {
    auto scope = WithTimeout(Context::Background(), std::chrono::seconds(20));
    accepted = server->Accept(scope.ctx);
    if (!accepted) return;
    char buf[32];
    while (said.find('\n') == std::string::npos) {
      Result<size_t> n = server->Read(scope.ctx, buf);
      if (!n) return;
      said.append(buf, *n);
    }
    if (Result<PipePeerInfo> client = server->Client()) peer = *client;
    session = server->ClientSessionId();
    // While the client still runs, its process opens as the peer.
    if (server->OpenClientProcess()) (void)server->Write(scope.ctx, "ok");
  });
  // The client checks the root server through the short name: the kernel hides a root
  // process's program from other accounts.
  const int rc = RunAs(*other, [] {
    Result<PipeClient> client = OpenPipe(kName, SelfCheck());
    if (!client) return 10;
    if (client->Server().pid == getpid()) return 11;
    Context ctx = Context::Background();
    if (!client->Write(ctx, std::to_string(getpid()) + "\n")) return 12;
    char buf[8];
    Result<size_t> n = client->Read(ctx, buf);
    return n && std::string(buf, *n) == "ok" ? 0 : 13;
  });
  serve.join();
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  ASSERT_TRUE(peer);
  // The pid the client wrote is the pid the server pinned.
  EXPECT_EQ(std::to_string(peer->pid) + "\n", said);
  EXPECT_EQ(peer->sid, SidForUid(other->uid));
  EXPECT_EQ(peer->group, SidForGid(other->gid));
  EXPECT_EQ(peer->sid, other_sid);
  EXPECT_NE(peer->start_ticks, 0u);
  // Users run in session 1 unless the machine's session table says otherwise.
  EXPECT_EQ(session.value_or(99), 1u);
  // The client has exited: no process opens as the peer any more.
  EXPECT_FALSE(server->OpenClientProcess());
  // The client has exited: its process can no longer be opened as the peer.
  EXPECT_FALSE(server->OpenClientProcess());
}

TEST_F(PipeTest, SecurityDecidesWhoMayConnect) {
  VANTORA_REQUIRE_ROOT();
  Result<Account> other = EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  struct Case {
    std::string security;
    int expected;  // what the other account's open gives: 0 ok, else the Windows code
  };
  const Case cases[] = {
      {"", static_cast<int>(win::kErrorAccessDenied)},
      {"D:P(A;;GA;;;SY)", static_cast<int>(win::kErrorAccessDenied)},
      {ListenerSddl(SidForUid(other->uid)), 0},
      {"D:P(A;;GA;;;SY)(A;;GR;;;" + SidForUid(other->uid).ToString() + ")",
       static_cast<int>(win::kErrorAccessDenied)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.security);
    Result<PipeInstance> server = CreatePipeInstance(kName, Options(c.security));
    ASSERT_TRUE(server) << server.error().Text();
    const int rc = RunAs(*other, [] {
      Result<PipeClient> client = OpenPipe(kName, SelfCheck());
      if (client) return 0;
      return static_cast<int>(client.error().WinCode().value_or(1) & 0xff);
    });
    EXPECT_EQ(rc, c.expected);
    if (rc == 0) {
      // The client connected and left; until the server takes it the instance is busy.
      Status accepted = server->Accept(bg_);
      ASSERT_FALSE(accepted);
      EXPECT_TRUE(accepted.error().HasWinCode(win::kErrorNoData));
    }
    // Root may always connect, as LocalSystem may on Windows.
    EXPECT_TRUE(OpenPipe(kName, SelfCheck()));
  }
}

TEST_F(PipeTest, ClientRefusesAServerUnderAnotherAccountBeforeWriting) {
  VANTORA_REQUIRE_ROOT();
  Result<Account> other = EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  const std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;" + SidForUid(other->uid).ToString() + ")";
  struct Case {
    const char* what;
    PipeServerCheck check;
    bool trusted;
  };
  const Case cases[] = {
      {"LocalSystem expected", PipeServerCheck::LocalSystem(ImageAt(TestPeerPath())), false},
      {"same user expected", PipeServerCheck::SameUser(ImageAt(TestPeerPath())), false},
      {"that account, another program",
       PipeServerCheck{SidForUid(other->uid), ImageNamed("vantora-core")}, false},
      {"that account and program", PipeServerCheck{SidForUid(other->uid), ImageAt(TestPeerPath())},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestPeer peer("serve", kName, other->uid, other->gid, sddl);
    ASSERT_EQ(peer.ReadLine().value_or(""), "ready " + std::to_string(peer.pid()));
    {
      Result<PipeClient> client = OpenPipe(kName, c.check);
      ASSERT_EQ(static_cast<bool>(client), c.trusted) << (client ? "" : client.error().Text());
      if (client) {
        EXPECT_EQ(client->Server().pid, peer.pid());
        EXPECT_EQ(client->Server().sid, SidForUid(other->uid));
        ASSERT_TRUE(client->Write(bg_, "secret"));
        // Stay until served: a client that leaves first is dropped unread (232).
        EXPECT_EQ(peer.ReadLine().value_or(""), "accepted");
      } else {
        EXPECT_TRUE(client.error().Is(kPipeServerUntrusted)) << client.error().Text();
      }
    }
    std::optional<std::string> line = peer.ReadLine();
    if (line == "accepted") line = peer.ReadLine();
    ASSERT_TRUE(line);
    if (c.trusted) {
      EXPECT_EQ(*line, "received 6 secret");
    } else {
      // The squatter got nothing at all.
      EXPECT_TRUE(*line == "received 0 " || *line == "accept 232") << *line;
    }
    EXPECT_EQ(peer.Finish(), 0);
  }
}

TEST_F(PipeTest, ClientRefusesARootServerRunningAnotherProgram) {
  Result<PipeInstance> server = CreatePipeInstance(kName, {});
  ASSERT_TRUE(server);
  Result<PipeClient> client =
      OpenPipe(kName, PipeServerCheck::LocalSystem(ImageNamed("vantora-core")));
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Is(kPipeServerUntrusted));
  EXPECT_NE(client.error().Text().find(SelfPath().string()), std::string::npos)
      << client.error().Text();
}

TEST(PipePeerTest, AProcessWithThePinnedPidButAnotherStartTimeIsNotThePeer) {
  Result<ProcessHandle> self = OpenProcess(getpid());
  ASSERT_TRUE(self);
  PipePeerInfo pinned;
  pinned.pid = getpid();
  pinned.start_ticks = self->StartTicks();
  EXPECT_TRUE(pipe_internal::ReopenPeer(pinned));
  // What a reused pid looks like: the number is taken by a process that started later.
  pinned.start_ticks = self->StartTicks() - 1;
  EXPECT_FALSE(pipe_internal::ReopenPeer(pinned));
}

}  // namespace
}  // namespace vantora::platform

namespace vantora::platform {
namespace {

// Both ends report the pipe as the server made it: its instance limit and its security. A record
// beside the socket that the serving account did not write is not believed.
TEST_F(PipeTest, BothEndsReportThePipeAsItWasMade) {
  const std::string sddl = "O:SYG:SYD:P(A;;FA;;;SY)";
  Result<PipeInstance> server = CreatePipeInstance(kName, Options(sddl, true, 3));
  ASSERT_TRUE(server) << server.error().Text();
  Result<PipeHandleFacts> server_facts = server->Facts();
  ASSERT_TRUE(server_facts) << server_facts.error().Text();
  EXPECT_TRUE(server_facts->pipe && server_facts->server_end);
  EXPECT_EQ(server_facts->max_instances, 3u);
  EXPECT_FALSE(server_facts->message_type || server_facts->no_wait || server_facts->message_read);
  Result<SecurityDescriptor> server_sd = server->Security();
  ASSERT_TRUE(server_sd) << server_sd.error().Text();
  ASSERT_TRUE(server_sd->dacl && server_sd->owner);
  EXPECT_TRUE(server_sd->dacl->is_protected);
  EXPECT_EQ(server_sd->owner->ToString(), "S-1-5-18");

  Result<PipeClient> client = OpenPipe(kName, SelfCheck());
  ASSERT_TRUE(client) << client.error().Text();
  Result<PipeHandleFacts> client_facts = client->Facts();
  ASSERT_TRUE(client_facts) << client_facts.error().Text();
  EXPECT_FALSE(client_facts->server_end);
  EXPECT_EQ(client_facts->max_instances, 3u);
  Result<SecurityDescriptor> client_sd = client->Security();
  ASSERT_TRUE(client_sd) << client_sd.error().Text();
  EXPECT_EQ(client_sd->dacl->aces.size(), server_sd->dacl->aces.size());
  ASSERT_TRUE(server->Accept(bg_));
  client->Close();
  EXPECT_TRUE(client->Facts().error().HasWinCode(win::kErrorInvalidHandle));
  ASSERT_TRUE(server->Disconnect());

  // The record handed to another account: a new client cannot learn the limit from it.
  const std::filesystem::path record = EndpointPath().string() + ".pipe";
  ASSERT_EQ(::chown(record.c_str(), 4242, 4242), 0);
  Result<PipeClient> second = OpenPipe(kName, SelfCheck());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->Facts());
}

// The overlapped connect: pending while no client waits, connected once one does, and the
// instance takes no other accept until the operation is disposed of; a cancelled one ends failed.
TEST_F(PipeTest, AnOverlappedConnectPendsConnectsAndCancels) {
  Result<PipeInstance> server = CreatePipeInstance(kName, FirstInstance());
  ASSERT_TRUE(server);
  Result<std::unique_ptr<PipeConnectOperation>> op = server->PrepareConnect();
  ASSERT_TRUE(op);
  EXPECT_FALSE(server->PrepareConnect());
  EXPECT_FALSE(server->Accept(bg_));
  EXPECT_EQ((*op)->Begin(), PipeConnectState::kPending);
  EXPECT_EQ((*op)->Poll(std::chrono::milliseconds(10)).value_or(PipeConnectState::kFailed),
            PipeConnectState::kPending);
  Result<PipeClient> client = OpenPipe(kName, SelfCheck());
  ASSERT_TRUE(client);
  Result<PipeConnectState> polled = PipeConnectState::kPending;
  while (polled && *polled == PipeConnectState::kPending) {
    polled = (*op)->Poll(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(polled) << polled.error().Text();
  EXPECT_EQ(*polled, PipeConnectState::kConnected);
  EXPECT_TRUE(server->Connected());
  EXPECT_TRUE((*op)->Dispose());
  EXPECT_FALSE((*op)->Dispose());
  EXPECT_TRUE(server->Disconnect());

  Result<std::unique_ptr<PipeConnectOperation>> cancelled = server->PrepareConnect();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)->Begin(), PipeConnectState::kPending);
  EXPECT_TRUE((*cancelled)->Cancel());
  EXPECT_EQ((*cancelled)->Poll(std::chrono::milliseconds(10)).value_or(PipeConnectState::kPending),
            PipeConnectState::kFailed);
  EXPECT_TRUE((*cancelled)->Dispose());
}

}  // namespace
}  // namespace vantora::platform
