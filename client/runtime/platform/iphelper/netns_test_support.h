// Test support for the kernel backend of the IP helper port: a network name space of the test's
// own, entered by the calling thread, with an uplink (one end of a veth pair whose both ends stay
// in the name space, with 192.0.2.2/24 and a default route through 192.0.2.1) and a tunnel (a tun
// link the fixture holds open, so it has carrier, with 198.51.100.2/24), and net/backend.json
// selecting the kernel backend in the current machine root. Nothing leaves the name space: its
// links reach no other one.
//
// Names are "vantora-t-<pid>-<n>"; a name space whose process is gone (a test that crashed) is
// removed by the next fixture that starts.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform::net_test {

inline constexpr char kNetnsPrefix[] = "vantora-t-";

// Runs a shell command; its standard output, or an exception when it fails.
inline std::string Shell(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buffer[4096];
  size_t got;
  while ((got = ::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error(command + " failed: " + out);
  return out;
}

// Removes the test name spaces whose process is gone.
inline void SweepStaleNamespaces() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kNetnsPrefix)) continue;
    const std::string rest = name.substr(sizeof(kNetnsPrefix) - 1);
    const pid_t pid = static_cast<pid_t>(std::strtol(rest.c_str(), nullptr, 10));
    if (pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    try {
      Shell("ip netns del " + name);
    } catch (const std::exception&) {
      // Another sweeper got there first.
    }
  }
}

class TestNamespace {
 public:
  static constexpr char kUplink[] = "uplink0";
  static constexpr char kUplinkPeer[] = "uplink0p";
  static constexpr char kTunnel[] = "vtun0";

  TestNamespace() {
    static std::atomic<int> counter{0};
    SweepStaleNamespaces();
    name_ =
        std::string(kNetnsPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    Shell("ip netns add " + name_);
    try {
      Ip("link set lo up");
      Ip(std::string("link add ") + kUplink + " type veth peer name " + kUplinkPeer);
      Ip(std::string("link set ") + kUplinkPeer + " up");
      Ip(std::string("link set ") + kUplink + " up");
      Ip(std::string("addr add 192.0.2.2/24 dev ") + kUplink);
      Ip(std::string("route add default via 192.0.2.1 dev ") + kUplink);
      Enter();
      OpenTunnel();
      Ip(std::string("link set ") + kTunnel + " up");
      Ip(std::string("addr add 198.51.100.2/24 dev ") + kTunnel);
      if (!WriteMachineFile(MachinePath("net/backend.json"), R"({"backend": "netns"})")) {
        throw std::runtime_error("cannot select the kernel backend");
      }
    } catch (...) {
      if (tun_ >= 0) ::close(tun_);
      Leave();
      Shell("ip netns del " + name_);
      throw;
    }
  }
  ~TestNamespace() {
    if (tun_ >= 0) ::close(tun_);
    Leave();
    try {
      Shell("ip netns del " + name_);
    } catch (const std::exception&) {
      // Swept by the next fixture.
    }
  }
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  const std::string& name() const { return name_; }
  // `ip -n <name> <args>`.
  std::string Ip(const std::string& args) const { return Shell("ip -n " + name_ + " " + args); }
  uint32_t Index(const std::string& link) const {
    return static_cast<uint32_t>(std::stoul(Ip("-o link show dev " + link)));
  }

 private:
  void Enter() {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (!entered) throw std::runtime_error("cannot enter " + name_);
  }
  // The tun link lives while its descriptor is open; it is made in the name space just entered.
  void OpenTunnel() {
    tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, kTunnel, IFNAMSIZ - 1);
    if (tun_ < 0 || ::ioctl(tun_, TUNSETIFF, &request) != 0) {
      throw std::runtime_error("cannot make the tun link");
    }
  }
  void Leave() {
    if (home_ < 0) return;
    if (::setns(home_, CLONE_NEWNET) != 0) std::abort();  // a thread left in the test's space
    ::close(home_);
    home_ = -1;
  }

  std::string name_;
  int home_ = -1;
  int tun_ = -1;
};

}  // namespace vantora::platform::net_test
