/*
 * Runs real DNS and proxy programs as children for tests, on addresses of a private network
 * namespace. A test first calls PrivateNetworkWith, since dnsdist binds port 443 of the bootstrap
 * address. DnsPeers::Start then chains the peers: a DNS-over-HTTPS query reaches dnsdist, which
 * forwards it to dnsmasq and its small zone, while tinyproxy runs beside them as an authenticated
 * proxy. Configuration, certificate and log share the fixture's temporary folder, and its
 * destructor stops what was started.
 */
#include "testing/dns/dns_peers.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "client/runtime/internal/ids/random.h"
#include "client/runtime/platform/net/tcp.h"
#include "testing/engines/private_loopback.h"
#include "testing/support/eventually.h"

namespace vantora::testing::dns {
namespace {

// Searches fixed folders rather than PATH, which often lacks the sbin ones for an ordinary user.
// If none has an executable of that name, the bare name is returned and starting it is left to the
// caller.
std::filesystem::path Program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/sbin/", "/bin/"}) {
    std::filesystem::path path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

// The link's text, such as "net:[4026532008]", identifies the namespace, so equal texts mean the
// same one. An unreadable link gives "".
std::string NetNamespace(const char* of) {
  std::error_code ec;
  return std::filesystem::read_symlink(of, ec).string();
}

bool Listening(const std::string& ip, int port) {
  const bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? platform::net::DialTcp6(Context::Background(), ip, port, std::chrono::seconds(1))
             : platform::net::DialTcp4(Context::Background(), ip, port, std::chrono::seconds(1)))
      .has_value();
}

Status WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails late, on a full disk for instance, shows in
  // the stream's state only after this.
  out.close();
  if (!out) return Error("cannot write " + path.string());
  return OkStatus();
}

Result<int> Port() { return platform::net::FreePort(); }

}  // namespace

platform::machine_test::ProgramResult Run(const std::vector<std::string>& argv) {
  return platform::machine_test::RunProgram(Program(argv.front()), argv);
}

bool PrivateNetworkWith(const std::vector<std::string>& addresses) {
  if (::geteuid() != 0) return false;
  // Static, so it is read once, before the first move, and keeps naming the machine's namespace.
  // Read afresh on a second call, it would already name the private one, and the comparison below
  // would wrongly return false.
  static const std::string shared = NetNamespace("/proc/self/ns/net");
  UsePrivateLoopback();
  // Never touch the machine's own network.
  const std::string own = NetNamespace("/proc/self/ns/net");
  // This must stay ahead of the `ip addr add` calls: an unreadable or unchanged namespace ends
  // here, before an address can land on the machine's own loopback.
  if (own.empty() || own == shared) return false;
  for (const std::string& address : addresses) {
    // Already there when an earlier test of this program added it.
    (void)Run({"ip", "addr", "add", address + "/32", "dev", "lo"});
  }
  return true;
}

// Waits until `program` listens on `address`:`port`. A program that ends first fails the wait at
// once with what it wrote; the bound only ends a program that neither listens nor ends, and is
// far above the second or so a start takes even on a machine loaded by parallel runs.
Status WaitListening(platform::machine_test::RunningProgram& program, const std::string& name,
                     const std::string& address, int port) {
  bool listening = false;
  // The wait ends on either outcome, so `settled` alone does not mean success; `listening` tells a
  // program that is up from one that has ended.
  const bool settled = Eventually(
      [&] {
        listening = Listening(address, port);
        return listening || program.Exited();
      },
      std::chrono::seconds(120));
  if (listening) return OkStatus();
  if (!settled) return Error(name + " did not come up");
  const platform::machine_test::ProgramResult ended = program.Wait();
  return Error(name + " ended before it listened (exit " + std::to_string(ended.exit_code) +
               "): " + ended.err);
}

Result<std::unique_ptr<platform::machine_test::RunningProgram>> StartDnsmasq(
    const std::filesystem::path& dir, const std::string& address, int port,
    const std::vector<std::string>& probe_answers) {
  // The zone: the probe name's addresses, and a TXT answer that dnsmasq gives in exactly 600
  // bytes (text in strings of 255, 255 and 35 bytes).
  std::string hosts;
  for (const std::string& answer : probe_answers) hosts += answer + " probe.test\n";
  if (Status s = WriteFile(dir / "zone.hosts", hosts); !s) return s.error();
  const std::string big = std::string("\"") + std::string(255, 'x') + "\",\"" +
                          std::string(255, 'y') + "\",\"" + std::string(35, 'z') + "\"";
  // In the foreground, the child started here stays the server itself, so its pid and exit are the
  // ones watched. The empty configuration, --no-resolv and --no-hosts keep the machine's own DNS
  // settings out of the zone, and --bind-interfaces binds just the given address instead of the
  // wildcard.
  auto program = std::make_unique<platform::machine_test::RunningProgram>(
      Program("dnsmasq"),
      std::vector<std::string>{"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                               "--no-resolv", "--no-hosts", "--no-poll", "--bind-interfaces",
                               "--listen-address=" + address, "--port=" + std::to_string(port),
                               "--user=root", "--group=root",
                               "--pid-file=", "--addn-hosts=" + (dir / "zone.hosts").string(),
                               std::string("--txt-record=") + kBigName + "," + big});
  if (Status up = WaitListening(*program, "dnsmasq", address, port); !up) {
    Stop(program);
    return up.error();
  }
  return program;
}

// The pid check matters because kill() takes 0 as the caller's whole process group and -1 as every
// process it may signal. The pointer is null afterwards, so a second call does nothing.
void Stop(std::unique_ptr<platform::machine_test::RunningProgram>& program) {
  if (program && program->pid() > 0) ::kill(program->pid(), SIGTERM);
  program.reset();
}

Result<std::unique_ptr<DnsPeers>> DnsPeers::Start(DnsPeerAddresses addresses) {
  Result<TestCa> ca = TestCa::Create();
  if (!ca) return ca.error();
  // Created before any program starts, so that an early error return below runs the destructor,
  // which stops those already in `programs_`. Plain new is needed because the constructor is
  // private.
  std::unique_ptr<DnsPeers> peers(new DnsPeers(std::move(*ca), std::move(addresses)));
  const std::string& bootstrap = peers->addresses_.bootstrap;
  const std::filesystem::path& dir = peers->dir_.path();
  Result<ServerIdentity> identity = peers->ca_.Issue({kDoHHost}, {});
  if (!identity) return identity.error();
  if (Status s = WriteFile(dir / "cert.pem", identity->certificate_pem); !s) return s.error();
  if (Status s = WriteFile(dir / "key.pem", identity->private_key_pem); !s) return s.error();
  Result<std::string> password = ids::RandomHex(16);
  if (!password) return password.error();
  peers->password_ = *password;

  Result<int> dnsmasq_port = Port();
  if (!dnsmasq_port) return dnsmasq_port.error();
  peers->dnsmasq_port_ = *dnsmasq_port;
  // dnsmasq is serving once this returns, so dnsdist finds its upstream answering when it starts.
  auto dnsmasq = StartDnsmasq(dir, "127.0.0.1", *dnsmasq_port, peers->addresses_.probe_answers);
  if (!dnsmasq) return dnsmasq.error();
  peers->programs_.push_back(std::move(*dnsmasq));

  Result<int> console = Port();
  if (!console) return console.error();
  std::ostringstream conf;
  // setLocal places the plain DNS listener; DNS-over-HTTPS has its own line. The ACL is opened
  // because dnsdist by default admits only private source ranges, which leave out an address like
  // 192.0.2.53. Forwarding over TCP spares large answers the UDP size limit, and the health check
  // asks for a name the zone holds.
  conf << "setLocal('127.0.0.1:" << *console << "')\n"
       << "setACL({'0.0.0.0/0'})\n"
       << "setSecurityPollSuffix('')\n"
       << "addDOHLocal('" << bootstrap << ":443', '" << (dir / "cert.pem").string() << "', '"
       << (dir / "key.pem").string() << "', '" << kDoHPath << "')\n"
       << "newServer({address='127.0.0.1:" << *dnsmasq_port
       << "', tcpOnly=true, checkName='probe.test.'})\n";
  if (Status s = WriteFile(dir / "dnsdist.conf", conf.str()); !s) return s.error();
  peers->programs_.push_back(std::make_unique<platform::machine_test::RunningProgram>(
      Program("dnsdist"), std::vector<std::string>{"dnsdist", "--supervised", "--disable-syslog",
                                                   "-C", (dir / "dnsdist.conf").string()}));
  // Refers to the program itself, not to the vector's slot, so it stays valid when adding
  // tinyproxy makes the vector reallocate.
  platform::machine_test::RunningProgram& dnsdist = *peers->programs_.back();
  peers->dnsdist_ = dnsdist.pid();

  Result<int> proxy_port = Port();
  if (!proxy_port) return proxy_port.error();
  peers->proxy_port_ = *proxy_port;
  std::ostringstream proxy;
  proxy << "Port " << *proxy_port << "\nListen 127.0.0.1\nTimeout 60\n"
        << "LogFile \"" << (dir / "tinyproxy.log").string() << "\"\nLogLevel Info\n"
        << "MaxClients 100\nAllow 127.0.0.1\nConnectPort 443\n"
        << "BasicAuth " << kProxyUser << " " << peers->password_ << "\n";
  if (Status s = WriteFile(dir / "tinyproxy.conf", proxy.str()); !s) return s.error();
  peers->programs_.push_back(std::make_unique<platform::machine_test::RunningProgram>(
      Program("tinyproxy"),
      std::vector<std::string>{"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}));
  platform::machine_test::RunningProgram& tinyproxy = *peers->programs_.back();

  // Both waits come after both starts, so the two programs come up side by side.
  if (Status up = WaitListening(dnsdist, "dnsdist", bootstrap, 443); !up) return up.error();
  if (Status up = WaitListening(tinyproxy, "tinyproxy", "127.0.0.1", *proxy_port); !up) {
    return up.error();
  }
  return peers;
}

// Runs before the members are destroyed, so the programs are stopped while their files in `dir_`
// still exist.
DnsPeers::~DnsPeers() {
  for (auto& program : programs_) Stop(program);
}

// Finds dnsdist by its pid and waits for its end, so it has gone when this returns. Setting the
// pid to -1 makes a second call do nothing, as the test for a positive pid then fails.
void DnsPeers::StopDoH() {
  for (auto& program : programs_) {
    if (program->pid() == dnsdist_ && dnsdist_ > 0) {
      ::kill(dnsdist_, SIGTERM);
      (void)program->Wait();
    }
  }
  dnsdist_ = -1;
}

// Reads the file afresh on each call; before tinyproxy has created it, the result is "".
std::string DnsPeers::ProxyLog() const {
  std::ifstream in(dir_.path() / "tinyproxy.log");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace vantora::testing::dns
