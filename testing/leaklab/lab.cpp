#include "testing/leaklab/lab.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/netns_test_support.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "testing/leaklab/tcp_relay.h"

namespace vantora::testing::leaklab {
namespace {

namespace fsys = std::filesystem;
using platform::net_test::Shell;

constexpr char kCgroupPrefix[] = "vantora-lab-";
constexpr char kInternetLink[] = "lab1";

// The mount point of the cgroup v2 hierarchy; empty when there is none.
fsys::path CgroupV2Root() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (root == "/") return point;
  }
  return {};
}

bool ProcessGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes a cgroup and the cgroups under it (they hold no process once their programs ended).
void RemoveCgroupTree(const fsys::path& dir) {
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator(dir, ec)) {
    if (entry.is_directory(ec)) RemoveCgroupTree(entry.path());
  }
  ::rmdir(dir.c_str());
}

// Lab cgroups of test processes that died.
void SweepStaleCgroups(const fsys::path& root) {
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kCgroupPrefix)) continue;
    const pid_t pid =
        static_cast<pid_t>(std::strtol(name.c_str() + sizeof(kCgroupPrefix) - 1, nullptr, 10));
    if (ProcessGone(pid)) RemoveCgroupTree(entry.path());
  }
}

// Runs `fn` on a thread of its own that has entered the namespace `name`; threads that `fn`
// starts stay there.
template <typename Fn>
auto InNamespace(const std::string& name, Fn fn) -> decltype(fn()) {
  auto task = std::async(std::launch::async, [&]() -> decltype(fn()) {
    EnterNetworkNamespace(name);
    return fn();
  });
  return task.get();
}

// nftables' own library (libnftables.so.1, which the nft program runs on), loaded once: a lab
// applies its rules a dozen times per test, and `ip netns exec … nft -f` started four programs
// and loaded a dozen libraries each time (about 0.1 CPU-s) for what the library does in a few
// milliseconds. Null when the library is not there.
struct NftLibrary {
  void* (*ctx_new)(uint32_t flags);
  void (*ctx_free)(void* ctx);
  int (*buffer_output)(void* ctx);
  int (*buffer_error)(void* ctx);
  const char* (*error_buffer)(void* ctx);
  int (*run_from_buffer)(void* ctx, const char* text);
};

const NftLibrary* Nftables() {
  static const NftLibrary* const library = []() -> const NftLibrary* {
    void* handle = ::dlopen("libnftables.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto* lib = new NftLibrary{
        reinterpret_cast<void* (*)(uint32_t)>(::dlsym(handle, "nft_ctx_new")),
        reinterpret_cast<void (*)(void*)>(::dlsym(handle, "nft_ctx_free")),
        reinterpret_cast<int (*)(void*)>(::dlsym(handle, "nft_ctx_buffer_output")),
        reinterpret_cast<int (*)(void*)>(::dlsym(handle, "nft_ctx_buffer_error")),
        reinterpret_cast<const char* (*)(void*)>(::dlsym(handle, "nft_ctx_get_error_buffer")),
        reinterpret_cast<int (*)(void*, const char*)>(::dlsym(handle, "nft_run_cmd_from_buffer"))};
    if (!lib->ctx_new || !lib->ctx_free || !lib->buffer_output || !lib->buffer_error ||
        !lib->error_buffer || !lib->run_from_buffer) {
      delete lib;
      return nullptr;
    }
    return lib;
  }();
  return library;
}

int BoundUdp(const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string("cannot bind udp ") + address + ":" +
                             std::to_string(port));
  }
  return fd;
}

// An IPv6 socket of `type` bound to `address`:`port` (IPv6 only).
int BoundV6(int type, const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  ::inet_pton(AF_INET6, address, &addr.sin6_addr);
  if (fd < 0 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string("cannot bind [") + address + "]:" + std::to_string(port));
  }
  return fd;
}

// Appends one netlink attribute (padded to 4 bytes) to `message`.
void PutAttribute(std::vector<char>& message, uint16_t type, const void* data, size_t size) {
  nlattr header{};
  header.nla_len = static_cast<uint16_t>(NLA_HDRLEN + size);
  header.nla_type = type;
  const size_t at = message.size();
  message.resize(at + NLA_ALIGN(header.nla_len), '\0');
  std::memcpy(message.data() + at, &header, sizeof header);
  std::memcpy(message.data() + at + NLA_HDRLEN, data, size);
}

// The packets of the named counter object of the inet table `table`, as the kernel of the
// calling thread's network namespace counts them (NFT_MSG_GETOBJ, what `nft list counter`
// asks). Throws when the kernel does not answer it within 10 s or refuses.
uint64_t NftCounterPackets(const std::string& table, const std::string& counter) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) throw std::runtime_error("leak lab: no netfilter netlink socket");
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<char> message(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), '\0');
  PutAttribute(message, NFTA_OBJ_TABLE, table.c_str(), table.size() + 1);
  PutAttribute(message, NFTA_OBJ_NAME, counter.c_str(), counter.size() + 1);
  const uint32_t type = htonl(NFT_OBJECT_COUNTER);
  PutAttribute(message, NFTA_OBJ_TYPE, &type, sizeof type);
  auto* header = reinterpret_cast<nlmsghdr*>(message.data());
  header->nlmsg_len = static_cast<uint32_t>(message.size());
  header->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETOBJ;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  header->nlmsg_seq = 1;
  auto* family = reinterpret_cast<nfgenmsg*>(message.data() + NLMSG_HDRLEN);
  family->nfgen_family = NFPROTO_INET;
  family->version = NFNETLINK_V0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(message.size())) {
    ::close(fd);
    throw std::runtime_error("leak lab: cannot ask for counter " + counter);
  }
  std::optional<uint64_t> packets;
  std::string failure;
  std::vector<char> buffer(1 << 16);
  for (bool acked = false; !acked && failure.empty();) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      failure = "no answer";
      break;
    }
    size_t left = static_cast<size_t>(got);
    for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(reply, left);
         reply = NLMSG_NEXT(reply, left)) {
      if (reply->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
        if (error->error != 0) failure = std::strerror(-error->error);
        acked = true;
        break;
      }
      if (reply->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWOBJ)) continue;
      const char* payload = static_cast<const char*>(NLMSG_DATA(reply));
      const size_t payload_size = reply->nlmsg_len - NLMSG_HDRLEN;
      for (size_t at = NLMSG_ALIGN(sizeof(nfgenmsg)); at + NLA_HDRLEN <= payload_size;) {
        const auto* attribute = reinterpret_cast<const nlattr*>(payload + at);
        if (attribute->nla_len < NLA_HDRLEN || at + attribute->nla_len > payload_size) break;
        if ((attribute->nla_type & NLA_TYPE_MASK) == NFTA_OBJ_DATA) {
          const size_t end = at + attribute->nla_len;
          for (size_t inner = at + NLA_HDRLEN; inner + NLA_HDRLEN <= end;) {
            const auto* field = reinterpret_cast<const nlattr*>(payload + inner);
            if (field->nla_len < NLA_HDRLEN || inner + field->nla_len > end) break;
            if ((field->nla_type & NLA_TYPE_MASK) == NFTA_COUNTER_PACKETS &&
                field->nla_len == NLA_HDRLEN + sizeof(uint64_t)) {
              uint64_t value = 0;
              std::memcpy(&value, payload + inner + NLA_HDRLEN, sizeof value);
              packets = be64toh(value);
            }
            inner += NLA_ALIGN(field->nla_len);
          }
        }
        at += NLA_ALIGN(attribute->nla_len);
      }
    }
  }
  ::close(fd);
  if (failure.empty() && !packets) failure = "no packet count in the answer";
  if (!failure.empty()) {
    throw std::runtime_error("leak lab: counter " + counter + " in " + table + ": " + failure);
  }
  return *packets;
}

struct Echo {
  int fd;
  std::atomic<uint64_t>* count;  // null: not counted
  bool answer = true;            // false: only counted, never answered
};

// Counts the datagrams on `echoes` and answers each with itself (but on the sockets that only
// count) until `stop` is readable.
void ServeEchoes(const std::vector<Echo>& echoes, int stop) {
  std::vector<pollfd> fds;
  for (const Echo& e : echoes) fds.push_back({e.fd, POLLIN, 0});
  fds.push_back({stop, POLLIN, 0});
  while (::poll(fds.data(), fds.size(), -1) >= 0 && fds.back().revents == 0) {
    for (size_t k = 0; k < echoes.size(); ++k) {
      if ((fds[k].revents & POLLIN) == 0) continue;
      char buffer[2048];
      sockaddr_storage from{};
      socklen_t from_len = sizeof(from);
      const ssize_t got = ::recvfrom(echoes[k].fd, buffer, sizeof(buffer), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got < 0) continue;
      if (echoes[k].count != nullptr) ++*echoes[k].count;
      if (!echoes[k].answer) continue;
      // A refused answer is the sender's filter at work: the probe then reports no answer.
      ::sendto(echoes[k].fd, buffer, static_cast<size_t>(got), 0,
               reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }
}

}  // namespace

void ApplyNftScript(const std::string& ns, const std::string& script,
                    const std::filesystem::path& file) {
  const NftLibrary* nft = Nftables();
  if (nft == nullptr) {
    Shell("ip netns exec " + ns +
          " sh -c 'mount -t cgroup2 none /sys/fs/cgroup && exec nft -f \"$0\"' " + file.string());
    return;
  }
  InNamespace(ns, [&] {
    // nftables names cgroups by their path under /sys/fs/cgroup: the hierarchy is mounted there
    // in a mount namespace of this thread's own.
    if (::unshare(CLONE_FS | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0 ||
        ::mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
      throw std::runtime_error(std::string("nft mount namespace: ") + std::strerror(errno));
    }
    void* ctx = nft->ctx_new(0);
    if (ctx == nullptr) throw std::runtime_error("nft_ctx_new failed");
    nft->buffer_output(ctx);
    nft->buffer_error(ctx);
    std::string failure;
    if (nft->run_from_buffer(ctx, script.c_str()) != 0) {
      const char* error = nft->error_buffer(ctx);
      failure = std::string("nft: ") + (error != nullptr ? error : "failed");
    }
    nft->ctx_free(ctx);
    if (!failure.empty()) throw std::runtime_error(failure);
  });
}

void EnterNetworkNamespace(const std::string& name) {
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    if (target >= 0) ::close(target);
    throw std::runtime_error("cannot enter " + name);
  }
  ::close(target);
}

void RunInNamespace(const std::string& name, const std::function<void()>& fn) {
  InNamespace(name, fn);
}

ScopedNetworkNamespace::ScopedNetworkNamespace(const std::string& name)
    : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  if (home_ < 0) throw std::runtime_error("cannot open this thread's network namespace");
  try {
    EnterNetworkNamespace(name);
  } catch (...) {
    ::close(home_);
    throw;
  }
}

ScopedNetworkNamespace::~ScopedNetworkNamespace() {
  // A thread left in a namespace about to be removed would run the rest of the tests there.
  if (::setns(home_, CLONE_NEWNET) != 0) std::abort();
  ::close(home_);
}

LeakLab::LeakLab(LabOptions options) {
  static std::atomic<int> counter{0};
  const std::string n = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  tag_ = n;
  // The iphelper fixture's prefix, so a lab left by a crashed test is swept like its namespaces.
  machine_ = std::string(platform::net_test::kNetnsPrefix) + n + "-lm";
  internet_ = std::string(platform::net_test::kNetnsPrefix) + n + "-li";
  cgroup_root_ = CgroupV2Root();
  if (cgroup_root_.empty()) throw std::runtime_error("leak lab: no cgroup v2 hierarchy");
  cgroup_ = kCgroupPrefix + n;
  try {
    Build();
    StartInternetServices();
    if (options.ipv6) {
      EnableIpv6();
      StartIpv6Services();
    }
  } catch (...) {
    Teardown();
    throw;
  }
}

LeakLab::~LeakLab() { Teardown(); }

void LeakLab::Build() {
  platform::net_test::SweepStaleNamespaces();
  SweepStaleCgroups(cgroup_root_);
  std::string folder = (fsys::temp_directory_path() / "vantora-lab-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("leak lab: mkdtemp");
  folder_ = folder;
  if (::mkdir((cgroup_root_ / cgroup_).c_str(), 0755) != 0) {
    throw std::runtime_error("leak lab: cannot make cgroup " + cgroup_);
  }
  for (const std::string& ns : {machine_, internet_}) {
    Shell("ip netns add " + ns);
    // The DHCP client's port 68 is open to the service account the lab runs it as.
    Shell("ip netns exec " + ns + " sysctl -qw net.ipv4.ip_unprivileged_port_start=0");
    Shell("ip netns exec " + ns +
          " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
    Shell("ip -n " + ns + " link set lo up");
  }
  const std::string m = "ip -n " + machine_ + " ";
  const std::string i = "ip -n " + internet_ + " ";
  Shell(m + "link add " + kMachineUplink + " type veth peer name " + kInternetLink + " netns " +
        internet_);
  Shell(m + "addr add " + kMachineAddress + "/24 dev " + kMachineUplink);
  Shell(i + "addr add " + kInternetAddress + "/24 dev " + kInternetLink);
  Shell(m + "link set " + kMachineUplink + " up");
  Shell(i + "link set " + kInternetLink + " up");
  Shell(m + "route add default via " + kInternetAddress + " dev " + kMachineUplink);

  // Every packet that leaves "machine" on a link other than loopback and the tunnel: counted
  // after the filters, so only what they let out. IPv6 neighbour and router discovery and
  // multicast listener reports, as the kernel sends them, are not: their hop limit keeps them on
  // the link and they carry nothing of a flow. Which of them the filters let out is the policy's
  // business (the guard's IPv6 deny stops them too); what it lets out is no leak.
  const std::string leaks =
      std::string("table inet ") + kLeakTable +
      " {\n  counter leaked {}\n  chain post {\n"
      "    type filter hook postrouting priority 300; policy accept;\n"
      "    oifname { \"lo\", \"" +
      kTunnelLink +
      "\" } accept\n"
      "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } "
      "ip6 hoplimit 255 accept\n"
      "    icmpv6 type { mld-listener-report, mld-listener-done, mld2-listener-report } "
      "ip6 hoplimit 1 accept\n"
      "    counter name \"leaked\"\n  }\n}\n";
  if (Status s = ApplyScript(leaks); !s) throw std::runtime_error(s.error().Text());

  // The emulated machine's interfaces are "machine"'s links.
  if (!platform::WriteMachineFile(platform::MachinePath("net/backend.json"),
                                  R"({"backend": "netns"})")) {
    throw std::runtime_error("leak lab: cannot select the kernel backend");
  }
}

void LeakLab::StartInternetServices() {
  // The HTTPS host listens on the loopback of "internet" only; a destination NAT there makes it
  // the internet address's port 443.
  https_ = InNamespace(internet_, [] {
    Result<HttpsTestServer> server = HttpsTestServer::Start();
    if (!server) throw std::runtime_error(server.error().Text());
    return std::move(server->server);
  });
  Shell("ip netns exec " + internet_ +
        " sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf." + kInternetLink +
        ".route_localnet=1");
  const std::string nat =
      std::string("table ip vantora_lab_nat {\n  chain pre {\n") +
      "    type nat hook prerouting priority dstnat; policy accept;\n    ip daddr " +
      kInternetAddress + " tcp dport " + std::to_string(kHttpsPort) +
      " dnat to 127.0.0.1:" + std::to_string(https_->port()) + "\n  }\n}\n";
  const fsys::path file = folder_ / "internet.nft";
  std::ofstream(file) << nat;
  ApplyNftScript(internet_, nat, file);

  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("leak lab: pipe");
  const int echo = EchoSocket(internet_, [] { return BoundUdp(kInternetAddress, kEchoPort); });
  const int dhcp = EchoSocket(internet_, [] { return BoundUdp("0.0.0.0", kDhcpServerPort); });
  // A loopback echo inside "machine": what the guard must leave working.
  // And one on "machine"'s own address, for flows the internet side opens.
  const int loopback = EchoSocket(machine_, [] { return BoundUdp("127.0.0.1", kEchoPort); });
  const int inbound = EchoSocket(machine_, [] { return BoundUdp(kMachineAddress, kEchoPort); });
  udp_ = std::thread([this, echo, dhcp, loopback, inbound] {
    ServeEchoes({{echo, &echoed_},
                 {loopback, nullptr},
                 {inbound, &inbound_echoed_},
                 {dhcp, &dhcp_, /*answer=*/false}},
                stop_[0]);
  });
}

void LeakLab::EnableIpv6() {
  for (const auto& [ns, link] : {std::pair<std::string, std::string>(machine_, kMachineUplink),
                                 std::pair<std::string, std::string>(internet_, kInternetLink)}) {
    // No duplicate address detection and no router solicitation: the addresses are usable at
    // once and the kernel has nothing to say on its own but its multicast listener reports.
    const std::string conf = " net.ipv6.conf." + link + ".";
    Shell("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.accept_dad=0" + conf +
          "accept_dad=0" + conf + "router_solicitations=0" + conf +
          "accept_ra=0 net.ipv6.conf.default.disable_ipv6=0 net.ipv6.conf.all.disable_ipv6=0");
  }
  const std::string m = "ip -n " + machine_ + " ";
  const std::string i = "ip -n " + internet_ + " ";
  Shell(m + "-6 addr add " + kMachineAddress6 + "/64 dev " + kMachineUplink + " nodad");
  Shell(i + "-6 addr add " + kInternetAddress6 + "/64 dev " + kInternetLink + " nodad");
  Shell(m + "-6 route add default via " + kInternetAddress6 + " dev " + kMachineUplink);
  auto link_address = [](const std::string& ns, const std::string& link) {
    const std::string shown =
        Shell("ip netns exec " + ns + " cat /sys/class/net/" + link + "/address");
    return std::string(strings::TrimAsciiWhitespace(shown));
  };
  const std::string machine_mac = link_address(machine_, kMachineUplink);
  const std::string internet_mac = link_address(internet_, kInternetLink);
  Shell(m + "-6 neigh replace " + kInternetAddress6 + " lladdr " + internet_mac + " dev " +
        kMachineUplink + " nud permanent");
  Shell(i + "-6 neigh replace " + kMachineAddress6 + " lladdr " + machine_mac + " dev " +
        kInternetLink + " nud permanent");
}

void LeakLab::StartIpv6Services() {
  // The HTTPS host behind a relay on the internet's IPv6 address; the relay's connections to it
  // are the ones it counts.
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(https_->port());
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  https6_ = InNamespace(internet_, [&] {
    return std::make_unique<TcpRelay>(BoundV6(SOCK_STREAM, kInternetAddress6, kHttpsPort), target);
  });
  const int echo =
      EchoSocket(internet_, [] { return BoundV6(SOCK_DGRAM, kInternetAddress6, kEchoPort); });
  const int loopback = EchoSocket(machine_, [] { return BoundV6(SOCK_DGRAM, "::1", kEchoPort); });
  const int inbound =
      EchoSocket(machine_, [] { return BoundV6(SOCK_DGRAM, kMachineAddress6, kEchoPort); });
  udp6_ = std::thread([this, echo, loopback, inbound] {
    ServeEchoes({{echo, &echoed_}, {loopback, nullptr}, {inbound, &inbound_echoed_}}, stop_[0]);
  });
}

int LeakLab::EchoSocket(const std::string& space, const std::function<int()>& bind) {
  const int fd = InNamespace(space, bind);
  echo_sockets_.push_back(fd);
  return fd;
}

void LeakLab::Teardown() {
  if (udp_.joinable()) {
    const char stop = 's';
    if (::write(stop_[1], &stop, 1) != 1) std::abort();  // the thread would never end
    udp_.join();
  }
  // The stop byte stays unread: the IPv6 echoes see it too.
  if (udp6_.joinable()) udp6_.join();
  for (int fd : echo_sockets_) ::close(fd);
  echo_sockets_.clear();
  https6_.reset();
  for (int& fd : stop_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (https_) https_->Stop();
  https_.reset();
  for (const std::string& ns : {machine_, internet_}) {
    try {
      Shell("ip netns del " + ns + " 2>/dev/null || true");
    } catch (const std::exception&) {
      // Swept by the next lab.
    }
  }
  if (!cgroup_.empty()) RemoveCgroupTree(cgroup_root_ / cgroup_);
  std::error_code ec;
  if (!folder_.empty()) fsys::remove_all(folder_, ec);
}

fsys::path LeakLab::InstallProbe(const fsys::path& relative) {
  const fsys::path target = folder_ / relative;
  fsys::create_directories(target.parent_path());
  fsys::copy_file(VANTORA_LAB_PROBE, target, fsys::copy_options::overwrite_existing);
  fsys::permissions(target, fsys::perms::owner_all | fsys::perms::group_read |
                                fsys::perms::group_exec | fsys::perms::others_read |
                                fsys::perms::others_exec);
  // Other accounts run it too.
  for (fsys::path p = target.parent_path(); p != folder_.parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  return target;
}

void LeakLab::MapSid(const platform::Sid& sid, uint32_t uid) { sids_[sid.ToString()] = uid; }

MirrorResolvers LeakLab::Resolvers() {
  MirrorResolvers r;
  r.app_cgroup = [this](std::string_view path) -> Result<std::string> {
    std::lock_guard lock(app_mu_);
    const std::string key = strings::AsciiLower(path);
    auto it = app_cgroups_.find(key);
    if (it != app_cgroups_.end()) return it->second;
    const std::string hex = crypto::HexEncode(crypto::Sha256(key)).substr(0, 16);
    const std::string cgroup = cgroup_ + "/app-" + hex;
    if (::mkdir((cgroup_root_ / cgroup).c_str(), 0755) != 0 && errno != EEXIST) {
      return Error::WithText("lab_cgroup", "cannot make " + cgroup);
    }
    app_cgroups_[key] = cgroup;
    return cgroup;
  };
  r.uid = [this](const platform::Sid& sid) -> Result<uint32_t> {
    auto it = sids_.find(sid.ToString());
    if (it != sids_.end()) return it->second;
    Result<uid_t> uid = platform::UidForSid(sid);
    if (!uid) return uid.error();
    return static_cast<uint32_t>(*uid);
  };
  r.interface_name = [this](uint64_t luid) -> Result<std::string> {
    return InNamespace(machine_, [luid]() -> Result<std::string> {
      Result<platform::InterfaceRow> row = platform::InterfaceByLuid(Context::Background(), luid);
      if (!row) return row.error();
      return row->alias;
    });
  };
  return r;
}

Result<uint64_t> LeakLab::LuidOf(std::string_view link) {
  return InNamespace(machine_, [link]() -> Result<uint64_t> {
    Result<std::vector<platform::InterfaceRow>> rows = platform::Interfaces(Context::Background());
    if (!rows) return rows.error();
    for (const platform::InterfaceRow& row : *rows) {
      if (row.alias == link) return row.luid;
    }
    return Error::WithText("lab_no_link", std::string(link));
  });
}

Status LeakLab::Mirror() {
  Result<platform::wfp_test::WfpDump> dump = platform::wfp_test::DumpWfp();
  if (!dump) return dump.error();
  Result<std::string> script = CompileMirror(*dump, Resolvers());
  if (!script) return script.error();
  return ApplyScript(*script);
}

Status LeakLab::ApplyScript(const std::string& script) {
  std::lock_guard lock(script_mu_);
  const fsys::path file = folder_ / "machine.nft";
  {
    std::ofstream out(file, std::ios::trunc);
    out << script;
    if (!out.flush()) return Error::WithText("lab_nft", "cannot write " + file.string());
  }
  try {
    ApplyNftScript(machine_, script, file);
  } catch (const std::exception& e) {
    return Error::WithText("lab_nft", std::string(e.what()) + " (" + file.string() + ")");
  }
  return OkStatus();
}

uint64_t LeakLab::Leaked() { return CounterPackets("leaked"); }

uint64_t LeakLab::CounterPackets(const std::string& counter) {
  // Asked of the kernel over netlink from a thread in "machine": no program is started, so a
  // test may read it for every packet it sends.
  return InNamespace(machine_, [&] { return NftCounterPackets(kLeakTable, counter); });
}

uint64_t LeakLab::HttpsConnections() const { return https_->ConnectionsAccepted(); }

ProbeResult LeakLab::Run(const fsys::path& exe, uint32_t uid,
                         const std::vector<std::string>& args) {
  return RunIn(machine_, exe, uid, args);
}

ProbeResult LeakLab::RunOnInternet(const std::vector<std::string>& args) {
  return RunIn(internet_, VANTORA_LAB_PROBE, 0, args);
}

int LeakLab::Spawn(const std::string& space, const fsys::path& exe, uint32_t uid,
                   const std::vector<std::string>& args, int* output, std::string* output_text,
                   int* input) {
  Result<std::string> cgroup = Resolvers().app_cgroup(exe.string());
  if (!cgroup) {
    *output_text = cgroup.error().Text();
    return -1;
  }
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || (input != nullptr && ::pipe2(in, O_CLOEXEC) != 0)) {
    for (int fd : {out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
    *output_text = "cannot prepare the lab process";
    return -1;
  }
  Result<pid_t> started =
      SpawnIn(space, cgroup_root_ / *cgroup, exe, uid, args, in[0], out[1], true);
  ::close(out[1]);
  if (in[0] >= 0) ::close(in[0]);
  if (!started) {
    ::close(out[0]);
    if (in[1] >= 0) ::close(in[1]);
    *output_text = started.error().Text();
    return -1;
  }
  *output = out[0];
  if (input != nullptr) *input = in[1];
  return *started;
}

ProbeResult LeakLab::RunIn(const std::string& space, const fsys::path& exe, uint32_t uid,
                           const std::vector<std::string>& args) {
  ProbeResult result;
  int output = -1;
  const pid_t pid = Spawn(space, exe, uid, args, &output, &result.output);
  if (pid < 0) return result;
  result.exit_code = LabProcess(pid, -1, -1).Wait();
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(output, buffer, sizeof(buffer))) > 0) {
    result.output.append(buffer, static_cast<size_t>(got));
  }
  ::close(output);
  return result;
}

LabProcess LeakLab::Start(const fsys::path& exe, uint32_t uid,
                          const std::vector<std::string>& args) {
  int output = -1;
  int input = -1;
  std::string why;
  const pid_t pid = Spawn(machine_, exe, uid, args, &output, &why, &input);
  if (pid < 0) throw std::runtime_error("leak lab: cannot start " + exe.string() + ": " + why);
  return LabProcess(pid, output, input);
}

ProbeServer LeakLab::StartProbeServer(const fsys::path& exe, uint32_t uid) {
  return ProbeServer(Start(exe, uid, {"serve"}));
}

ProbeResult ProbeServer::Run(const std::vector<std::string>& args) {
  ProbeResult result;
  std::string request;
  for (const std::string& arg : args) request += (request.empty() ? "" : " ") + arg;
  if (!process_.Send(request)) {
    result.output = "the probe server takes no more requests";
    return result;
  }
  // What the attempt said, then its result line; a server that ended says nothing more.
  for (;;) {
    const std::string line = process_.Line();
    if (line.empty()) {
      result.output += "(the probe server ended)";
      return result;
    }
    if (line.starts_with("result ")) {
      result.exit_code = std::stoi(line.substr(7));
      return result;
    }
    result.output += line + "\n";
  }
}

}  // namespace vantora::testing::leaklab
