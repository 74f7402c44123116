// The demo relay as `make run` starts it: as root, then as the run's account, listening in the
// machine's network and carrying each connection into the demo service's namespace. A second
// account floods it with connections it holds open; the run's account must still get through.
// The demo service is stood in for by a line echo in a network namespace of its own, which also
// tells how many connections it was carried at once at most.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/process/spawn.h"
#include "testing/engines/private_loopback.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::testing::demo {
namespace {

using platform::testing::Account;
using namespace std::chrono_literals;

// A guard for waits that end at once when the relay does its work; it only ends a test that
// would otherwise hang.
constexpr auto kGuard = 60s;

// A line echo on port 443 of the loopback of a network namespace of its own, in a child process:
// each line comes back, and "max" is answered with the most connections it held at once.
class EchoGateway {
 public:
  EchoGateway() {
    int control[2];
    int ready[2];
    if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    struct stat ours {};
    ::stat("/proc/self/ns/net", &ours);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(ready[0]);
      ::_exit(Serve(control[0], ready[1], ours.st_ino));
    }
    ::close(control[0]);
    ::close(ready[1]);
    control_ = control[1];
    char byte = 0;
    ready_ = ::read(ready[0], &byte, 1) == 1 && byte == 'r';
    ::close(ready[0]);
  }
  ~EchoGateway() {
    if (control_ >= 0) ::close(control_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  EchoGateway(const EchoGateway&) = delete;
  EchoGateway& operator=(const EchoGateway&) = delete;

  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }

 private:
  static int Serve(int control, int ready, ino_t parent_net) {
    UsePrivateLoopback();
    struct stat net {};
    if (::stat("/proc/self/ns/net", &net) != 0 || net.st_ino == parent_net) return 1;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(443);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 256) != 0 || ::write(ready, "r", 1) != 1) {
      return 1;
    }
    ::close(ready);
    std::map<int, std::string> lines;
    size_t most = 0;
    for (;;) {
      std::vector<pollfd> waits = {{control, POLLIN, 0}, {listener, POLLIN, 0}};
      for (const auto& [fd, _] : lines) waits.push_back({fd, POLLIN, 0});
      if (::poll(waits.data(), waits.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (waits[0].revents != 0) return 0;
      if (waits[1].revents != 0) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) lines[fd];
        most = std::max(most, lines.size());
      }
      static char buffer[65536];
      for (size_t i = 2; i < waits.size(); ++i) {
        if (waits[i].revents == 0) continue;
        const int fd = waits[i].fd;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        std::string answers;
        if (n > 0) {
          std::string& pending = lines[fd];
          pending.append(buffer, static_cast<size_t>(n));
          for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            answers += (line == "max" ? std::to_string(most) : line) + "\n";
          }
        }
        // A connection that does not take its answers is dropped: the echo never waits on one.
        if (n <= 0 || (!answers.empty() &&
                       ::send(fd, answers.data(), answers.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                           static_cast<ssize_t>(answers.size()))) {
          ::close(fd);
          lines.erase(fd);
        }
      }
    }
  }

  pid_t pid_ = -1;
  int control_ = -1;
  bool ready_ = false;
};

sockaddr_in Address(const std::string& ip) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(443);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  return to;
}

// One line asked through the relay at `ip`, and its answer; nothing when the connection was
// dropped first (or the guard ran out).
std::optional<std::string> Ask(const std::string& ip, const std::string& line) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = Address(ip);
  std::string answer;
  const std::string sent = line + "\n";
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size())) {
    pollfd wait{fd, POLLIN, 0};
    char buffer[256];
    while (answer.find('\n') == std::string::npos &&
           ::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) == 1) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  if (answer.find('\n') == std::string::npos) return std::nullopt;
  return answer.substr(0, answer.find('\n'));
}

// `count` connections to `to`, being made without waiting, each to be polled for `events`; none
// when one could not be started.
std::vector<pollfd> StartConnections(const sockaddr_in& to, int count, short events) {
  std::vector<pollfd> made;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    made.push_back({fd, events, 0});
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS) {
      return {};
    }
  }
  return made;
}

// One wait on `held`; false once the guard's end `until` has passed or the wait failed.
bool PollWithin(std::vector<pollfd>& held, std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  return ::poll(held.data(), held.size(), static_cast<int>(left.count())) >= 0 || errno == EINTR;
}

class DemoRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    Result<Account> account = platform::testing::EnsureTestAccount();
    ASSERT_TRUE(account) << account.error().Text();
    run_account_ = *account;
    ASSERT_TRUE(gateway_.Ready()) << "no network namespace for the stand-in demo service";
  }

  void TearDown() override {
    if (relay_) {
      relay_->CloseStdin();
      Result<platform::ExitInfo> ended = platform::Wait(*relay_, Context::Background());
      EXPECT_TRUE(ended) << ended.error().Text();
    }
  }

  // The relay as the run starts it, with the given bounds, for the run's account; its descriptors
  // limited to `descriptors`, far fewer than the flood's connections need.
  // With `lifetime_ms`, each connection's lifetime is bounded so too (else the relay's default).
  void StartRelay(const std::string& max_connections, const std::string& idle_ms,
                  rlim_t descriptors, const std::string& lifetime_ms = "") {
    platform::SpawnOptions options;
    options.exe = VANTORA_DEMO_SERVICE;
    options.argv = {VANTORA_DEMO_SERVICE,  "relay",    std::to_string(gateway_.Pid()),
                    std::to_string(run_account_.uid), "--max-connections", max_connections,
                    "--idle-ms",           idle_ms};
    if (!lifetime_ms.empty()) {
      options.argv.insert(options.argv.end(), {"--lifetime-ms", lifetime_ms});
    }
    options.stdin_mode = platform::StdinMode::kPipe;
    options.stdout_spec = {platform::OutputMode::kPipe, {}};
    options.stderr_spec = {platform::OutputMode::kAppend, dir_.path() / "relay.log"};
    // The relay inherits the descriptor limit it is started with.
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    const rlimit lowered{std::min(descriptors, ours.rlim_cur), ours.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    Result<platform::Child> child = platform::Spawn(Context::Background(), std::move(options));
    ::setrlimit(RLIMIT_NOFILE, &ours);
    ASSERT_TRUE(child) << child.error().Text();
    relay_.emplace(std::move(*child));
    std::string said;
    char c = 0;
    while (::read(relay_->StdoutHandle().fd(), &c, 1) == 1 && c != '\n') said += c;
    ASSERT_TRUE(said.starts_with("relay 127.86.")) << said << RelayLog();
    address_ = said.substr(6);
  }

  std::string RelayLog() const { return fs::TestTempDir::Read(dir_.path() / "relay.log"); }

  // A second account opens `count` connections to the relay and holds them. With `answered`
  // above 0, each sends a line once it is connected, and the flood is in place once that many
  // lines came back (the relay carries them); otherwise they send nothing.
  std::unique_ptr<platform::testing::HeldAs> Flood(int count, int answered) {
    const Account nobody{65534, 65534};
    const sockaddr_in to = Address(address_);
    return std::make_unique<platform::testing::HeldAs>(nobody, [to, count, answered] {
      static std::vector<pollfd> held;
      held = StartConnections(to, count, static_cast<short>(answered > 0 ? POLLOUT : 0));
      if (held.empty()) return 1;
      const auto until = std::chrono::steady_clock::now() + kGuard;
      for (int got = 0; got < answered;) {
        if (!PollWithin(held, until)) return 3;
        for (pollfd& one : held) {
          if ((one.revents & POLLOUT) != 0) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(one.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            one.events = 0;
            if (error == 0 && ::send(one.fd, "ping\n", 5, MSG_NOSIGNAL) == 5) one.events = POLLIN;
          } else if ((one.revents & POLLIN) != 0) {
            char buffer[16];
            if (::recv(one.fd, buffer, sizeof buffer, 0) > 0) ++got;
            one.events = 0;
          } else if (one.revents != 0) {
            one.events = 0;
          }
        }
      }
      return 0;
    });
  }

  // A second account opens `count` connections to the relay and sends requests on each as fast
  // as it is let, reading no answer; in place once the relay has dropped every one of them.
  std::unique_ptr<platform::testing::HeldAs> PipelineWithoutReading(int count) {
    const Account nobody{65534, 65534};
    const sockaddr_in to = Address(address_);
    return std::make_unique<platform::testing::HeldAs>(nobody, [to, count] {
      static std::vector<pollfd> held;
      held = StartConnections(to, count, POLLOUT | POLLRDHUP);
      if (held.empty()) return 1;
      std::string requests;
      while (requests.size() < 65536) requests += std::string(1023, 'r') + "\n";
      const auto until = std::chrono::steady_clock::now() + kGuard;
      for (int dropped = 0; dropped < count;) {
        if (!PollWithin(held, until)) return 3;
        for (pollfd& one : held) {
          if (one.events == 0 || one.revents == 0) continue;
          // Reset, or closed while the relay still had requests unread, or closed: dropped.
          if ((one.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) {
            one.events = 0;
            ++dropped;
            continue;
          }
          (void)::send(one.fd, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      return 0;
    });
  }

  // The run's account asks through the relay until it is answered (a connection the relay found
  // idle may be dropped on a slow machine): the answer, or nothing once the guard ran out.
  std::optional<std::string> AskAsRunAccount(const std::string& line) {
    fs::TestTempDir::Write(dir_.path() / "answer", "");
    ::chown((dir_.path() / "answer").c_str(), run_account_.uid, run_account_.gid);
    ::chmod(dir_.path().c_str(), 0755);
    const std::string ip = address_;
    const std::filesystem::path out = dir_.path() / "answer";
    const int status = platform::testing::RunAs(run_account_, [&] {
      const auto until = std::chrono::steady_clock::now() + kGuard;
      while (std::chrono::steady_clock::now() < until) {
        if (std::optional<std::string> answer = Ask(ip, line)) {
          fs::TestTempDir::Write(out, *answer);
          return 0;
        }
      }
      return 1;
    });
    if (status != 0) return std::nullopt;
    return fs::TestTempDir::Read(out);
  }

  platform::testing::ScopedTempDir dir_;
  Account run_account_{};
  EchoGateway gateway_;
  std::optional<platform::Child> relay_;
  std::string address_;
};

// 100 held connections, past the cap of 8 and past what 64 descriptors can carry: once 8 of them
// are carried the flood lets go; the relay took no more than 8 at once, never ran out of
// descriptors, and the run's account is served.
TEST_F(DemoRelayTest, AFloodPastTheCapTakesNoMoreThanTheCapAndServiceResumesOnceItIsGone) {
  ASSERT_NO_FATAL_FAILURE(StartRelay("8", "3600000", 64));
  std::unique_ptr<platform::testing::HeldAs> flood = Flood(100, 8);
  ASSERT_TRUE(flood->Ready());
  EXPECT_EQ(flood->Release(), 0);

  const std::optional<std::string> most = AskAsRunAccount("max");
  ASSERT_TRUE(most) << RelayLog();
  EXPECT_LE(std::stoi(*most), 8) << RelayLog();
  EXPECT_EQ(RelayLog().find("Too many open files"), std::string::npos) << RelayLog();
  EXPECT_EQ(AskAsRunAccount("hello"), "hello");
}

// A flood that is never let go holds the cap only until its connections have been idle for the
// bound: the run's account is served while the flood is still held.
TEST_F(DemoRelayTest, IdleConnectionsCannotHoldTheCap) {
  ASSERT_NO_FATAL_FAILURE(StartRelay("4", "100", 64));
  std::unique_ptr<platform::testing::HeldAs> flood = Flood(20, 0);
  ASSERT_TRUE(flood->Ready());
  EXPECT_EQ(AskAsRunAccount("hello"), "hello") << RelayLog();
  EXPECT_EQ(flood->Release(), 0);
}

// Connections kept busy enough never to be idle (a peer trickling a byte now and then does so;
// here the idle bound is an hour, so no connection of the flood is ever idle by it) hold the cap
// only for their lifetime: the run's account is served while the flood is still held.
TEST_F(DemoRelayTest, BusyConnectionsHoldTheCapNoLongerThanTheirLifetime) {
  ASSERT_NO_FATAL_FAILURE(StartRelay("4", "3600000", 64, "250"));
  std::unique_ptr<platform::testing::HeldAs> flood = Flood(20, 4);
  ASSERT_TRUE(flood->Ready()) << RelayLog();
  EXPECT_EQ(AskAsRunAccount("hello"), "hello") << RelayLog();
  EXPECT_EQ(flood->Release(), 0);
}

// Peers that send requests and never read their answers: once the answers fill their side, the
// relay waits to send them no longer than the idle bound. Past the cap, every such peer is
// carried in turn and dropped, and the run's account is served.
TEST_F(DemoRelayTest, PeersThatNeverReadCannotHoldTheCap) {
  ASSERT_NO_FATAL_FAILURE(StartRelay("4", "100", 64));
  std::unique_ptr<platform::testing::HeldAs> flood = PipelineWithoutReading(12);
  ASSERT_TRUE(flood->Ready()) << RelayLog();
  EXPECT_EQ(AskAsRunAccount("hello"), "hello") << RelayLog();
  EXPECT_EQ(flood->Release(), 0);
}

}  // namespace
}  // namespace vantora::testing::demo
