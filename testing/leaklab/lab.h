// The leak lab: two network namespaces of the test's own, "machine" and "internet", joined by a
// veth pair. "internet" holds an HTTPS test host (the loopback test server, reached from
// "machine" through a destination NAT to its loopback port), a UDP echo and a DHCP server port,
// each counting what reaches it; "machine" holds UDP echoes on its loopback and on its own
// address. "machine" holds the mirror of the filter store and a leak
// counter: every packet that leaves "machine" other than over loopback or the tunnel link.
// Lab processes are real programs run in "machine", each executable in a cgroup v2 of its own
// (which is how the mirror knows an application), as the uid asked for.
//
// The emulated machine's interfaces are "machine"'s real links (the IP helper's kernel backend,
// selected in the current machine root). IPv6 is off in both namespaces, so the kernel sends
// nothing on its own, unless the options turn it on: then the veth pair carries a unique local
// prefix as well, each host knows the other's link address (neighbour discovery plays no part in
// the lab's flows, as ARP plays none for IPv4, which no filter sees), and the test hosts answer
// on the IPv6 addresses too. Nothing is routed anywhere but between the two namespaces.
//
// Names carry the test process's id and a counter, so parallel test programs never collide; the
// destructor removes namespaces and cgroups, and the next lab removes those of processes that
// died. Setup failures throw. Needs root, nftables and a cgroup v2 hierarchy.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/identity/sid.h"
#include "testing/httpserver/http_server.h"
#include "testing/leaklab/nft_mirror.h"

namespace vantora::testing::leaklab {

class TcpRelay;

inline constexpr char kMachineAddress[] = "192.0.2.2";
inline constexpr char kInternetAddress[] = "192.0.2.1";
inline constexpr uint16_t kHttpsPort = 443;
inline constexpr uint16_t kEchoPort = 7;
inline constexpr uint16_t kDhcpServerPort = 67;
inline constexpr char kMachineAddress6[] = "fd5a:1ab0::2";
inline constexpr char kInternetAddress6[] = "fd5a:1ab0::1";
inline constexpr char kLabPrefix6[] = "fd5a:1ab0::/64";
// The port `listen` probes take in tests of flows the internet side opens.
inline constexpr uint16_t kListenerPort = 8080;
inline constexpr char kMachineUplink[] = "lab0";
// The link name the leak counter treats as the tunnel.
inline constexpr char kTunnelLink[] = "vtun0";

// Exit codes of the lab probe (lab_probe.cpp).
inline constexpr int kProbeReached = 0;
inline constexpr int kProbeRefusedLocally = 3;  // the sending host's filter refused the packet
inline constexpr int kProbeFailed = 4;          // sent, but no answer

struct ProbeResult {
  int exit_code = -1;
  std::string output;  // standard output and error, for failure messages
};

struct LabOptions {
  // IPv6 on the veth pair: the HTTPS host, the UDP echoes and the loopback echo answer on the
  // IPv6 addresses (and ::1) as well.
  bool ipv6 = false;
};

// Moves the calling thread into the network namespace `name` (under /run/netns); throws when it
// cannot. Threads it starts afterwards are there too.
void EnterNetworkNamespace(const std::string& name);
// Runs `fn` on a thread of its own inside the namespace `name`; rethrows what `fn` throws.
void RunInNamespace(const std::string& name, const std::function<void()>& fn);
// Applies the nftables script `script` in the namespace `name`, as `ip netns exec <name> nft -f`
// does: through nftables' library on a thread of its own in that namespace and in a mount
// namespace of its own (its mounts slaves of the machine's), where the cgroup v2 hierarchy is
// mounted at /sys/fs/cgroup, since nftables names cgroups by their path under it. Without the
// library, the nft program runs `file`, which holds the script. Throws when it fails.
void ApplyNftScript(const std::string& name, const std::string& script,
                    const std::filesystem::path& file);

// The calling thread inside the namespace `name` while the object lives, and back in the one it
// was in afterwards (on the same thread); throws when it cannot enter.
class ScopedNetworkNamespace {
 public:
  explicit ScopedNetworkNamespace(const std::string& name);
  ~ScopedNetworkNamespace();
  ScopedNetworkNamespace(const ScopedNetworkNamespace&) = delete;
  ScopedNetworkNamespace& operator=(const ScopedNetworkNamespace&) = delete;

 private:
  int home_ = -1;
};

// A long-running lab process (started by LeakLab::Start): its standard output is read a line at
// a time, its standard input stays open until it is closed or the process is killed.
class LabProcess {
 public:
  LabProcess() = default;
  LabProcess(pid_t pid, int out, int in) : pid_(pid), out_(out), in_(in) {}
  LabProcess(LabProcess&& other) noexcept;
  LabProcess& operator=(LabProcess&& other) noexcept;
  ~LabProcess();

  pid_t pid() const { return pid_; }
  // The next line it prints (without the end of line); empty when its output ends first.
  std::string Line();
  // Writes `line` and an end of line to its standard input.
  bool Send(const std::string& line);
  // SIGKILL, then reaped.
  void Kill();
  // Waits for its end (bounded by a minute, then killed); its exit code, -1 when killed.
  int Wait();
  // Reads what it writes until `text` shows (true), it ends or a minute passes.
  bool WaitForOutput(std::string_view text);
  // What WaitForOutput has read so far.
  const std::string& output() const { return seen_; }

 private:
  void Close();
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string seen_;
};

// A probe left running in "machine" as one program and account (LeakLab::StartProbeServer). Each
// Run is one attempt with a socket of its own, made by that process as a probe run of the program
// would make it (the same cgroup, the same uid), without starting a program per attempt.
class ProbeServer {
 public:
  explicit ProbeServer(LabProcess process) : process_(std::move(process)) {}
  // `args` as a probe run takes them ("tcp|udp <address> <port> [<wait ms>]"); the exit code
  // the run would have ended with, -1 when the server is gone.
  ProbeResult Run(const std::vector<std::string>& args);

 private:
  LabProcess process_;
};

class LeakLab {
 public:
  explicit LeakLab(LabOptions options = {});
  ~LeakLab();
  LeakLab(const LeakLab&) = delete;
  LeakLab& operator=(const LeakLab&) = delete;

  const std::string& machine() const { return machine_; }
  const std::string& internet() const { return internet_; }
  // A folder of the lab's own for executables and files.
  const std::filesystem::path& folder() const { return folder_; }

  // The probe program copied to <folder>/<relative>: an executable of its own path.
  std::filesystem::path InstallProbe(const std::filesystem::path& relative);
  // Runs `exe` in "machine", in its executable's cgroup, as `uid`; waits up to a minute.
  ProbeResult Run(const std::filesystem::path& exe, uint32_t uid,
                  const std::vector<std::string>& args);
  // Runs the probe in "internet" as root, for flows another host opens towards "machine".
  ProbeResult RunOnInternet(const std::vector<std::string>& args);
  // Starts `exe` in "machine" as Run does, and leaves it running (its standard input open).
  LabProcess Start(const std::filesystem::path& exe, uint32_t uid,
                   const std::vector<std::string>& args);
  // The probe program installed as `exe`, running as `uid` to make attempts on request.
  ProbeServer StartProbeServer(const std::filesystem::path& exe, uint32_t uid);

  // The resolvers the mirror uses: cgroups made on demand per executable, the SID map (users of
  // this machine by the one SID mapping, other SIDs as MapSid said), LUIDs through the IP helper
  // port in "machine".
  void MapSid(const platform::Sid& sid, uint32_t uid);
  MirrorResolvers Resolvers();
  Result<uint64_t> LuidOf(std::string_view link);

  // Mirrors what the filter store holds now into "machine" (one atomic swap); the refusal when
  // the store holds a filter the mirror cannot write.
  Status Mirror();
  Status ApplyScript(const std::string& script);

  // Packets that left "machine" other than over loopback or the tunnel link, but for the
  // kernel's IPv6 neighbour, router and multicast listener messages, which stay on the link.
  uint64_t Leaked();

  // The tunnel of a session: packets leaving by `link` are counted as tunnelled, not leaked, and
  // so are the packets the engine's executable (`engine_exe`, through its cgroup) sends to its
  // server endpoint. Replaces the leak counter's table (both counters start at 0).
  void UseTunnel(const std::string& link, const std::filesystem::path& engine_exe,
                 const std::string& server, uint16_t server_port);
  uint64_t Tunneled();
  // The cgroup folder (absolute) whose processes the mirror takes for the executable `exe`.
  std::filesystem::path AppCgroupFolder(const std::filesystem::path& exe);
  // Starts `exe` in "machine", in its executable's cgroup, as root, with this process's
  // environment; it runs until it ends or is killed.
  LabProcess Start(const std::filesystem::path& exe, const std::vector<std::string>& args);

  uint64_t HttpsConnections() const;
  uint64_t EchoDatagrams() const { return echoed_.load(); }
  uint64_t DhcpDatagrams() const { return dhcp_.load(); }
  // Datagrams the UDP echo on "machine"'s own address (port kEchoPort) answered.
  uint64_t MachineEchoDatagrams() const { return inbound_echoed_.load(); }

 private:
  // The leak counter's table in "machine".
  static constexpr char kLeakTable[] = "vantora_leaks";
  // The packets the counter `counter` of the leak counter's table has counted.
  uint64_t CounterPackets(const std::string& counter);

  void Build();
  void StartInternetServices();
  void Teardown();
  void EnableIpv6();
  void StartIpv6Services();
  // A UDP socket `bind` makes in the namespace `space`, kept at once for Teardown to close, so
  // none is left open when a later step of the start fails.
  int EchoSocket(const std::string& space, const std::function<int()>& bind);
  // Forks `exe` into `space` and its executable's cgroup as `uid`, its standard output and
  // error on the pipe whose reading end `output` gets, and with `input`, its standard input on
  // the pipe whose writing end `input` gets (else this process's). -1 and the reason in
  // `output_text` when it cannot.
  int Spawn(const std::string& space, const std::filesystem::path& exe, uint32_t uid,
            const std::vector<std::string>& args, int* output, std::string* output_text,
            int* input = nullptr);
  ProbeResult RunIn(const std::string& space, const std::filesystem::path& exe, uint32_t uid,
                    const std::vector<std::string>& args);
  // Starts `exe` in the namespace `space` and the cgroup folder `cgroup`, as `uid`, with the
  // given descriptors as its standard input (-1: this process's), output and error (when
  // `error_to_output`).
  Result<pid_t> SpawnIn(const std::string& space, const std::filesystem::path& cgroup,
                        const std::filesystem::path& exe, uint32_t uid,
                        const std::vector<std::string>& args, int in_fd, int out_fd,
                        bool error_to_output);

  std::string tag_;
  std::string machine_;
  std::string internet_;
  std::filesystem::path folder_;
  std::filesystem::path cgroup_root_;               // the cgroup v2 hierarchy's mount point
  std::string cgroup_;                              // the lab's cgroup, relative to the root
  std::mutex app_mu_;                               // the mirror may run on another thread
  std::map<std::string, std::string> app_cgroups_;  // lower-case path → cgroup
  std::mutex script_mu_;                            // one script file in use at a time
  std::map<std::string, uint32_t> sids_;
  std::unique_ptr<HttpServer> https_;
  std::thread udp_;
  std::thread udp6_;
  std::vector<int> echo_sockets_;  // what udp_ and udp6_ serve
  std::unique_ptr<TcpRelay> https6_;
  int stop_[2] = {-1, -1};
  std::atomic<uint64_t> echoed_{0};
  std::atomic<uint64_t> dhcp_{0};
  std::atomic<uint64_t> inbound_echoed_{0};
};

}  // namespace vantora::testing::leaklab
