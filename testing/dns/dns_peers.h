// Debian's DNS programs as the relay's real peers, inside the test program's own network
// namespace (UsePrivateLoopback): dnsmasq answering a small zone on a loopback port, dnsdist
// serving DNS-over-HTTPS for it on a bootstrap address's port 443 (192.0.2.53 unless the caller
// names another; the caller puts it on the namespace's loopback) with a certificate from a CA made
// at test time, and tinyproxy standing in for the engine's authenticated HTTP ingress, logging
// every CONNECT. Stopped with the fixture.
//
// The zone: probe.test A with the probe answers (192.0.2.1 and 192.0.2.2 unless the caller names
// others); big.probe.test TXT whose answer to a query without EDNS is exactly 600 bytes; nothing
// else.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/httpserver/test_ca.h"

namespace vantora::testing::dns {

inline constexpr char kDoHHost[] = "doh.probe.test";
inline constexpr char kDoHPath[] = "/dns-query";
inline constexpr char kBootstrap[] = "192.0.2.53";
inline constexpr char kProxyUser[] = "relay";
inline constexpr char kBigName[] = "big.probe.test";
inline constexpr size_t kBigAnswerBytes = 600;

// Where the peers answer and what the zone says: a caller whose resolver refuses documentation
// addresses names public ones of its private network.
struct DnsPeerAddresses {
  std::string bootstrap = kBootstrap;
  std::vector<std::string> probe_answers = {"192.0.2.1", "192.0.2.2"};
};

// Moves the test program into a network namespace of its own and adds each of `addresses` as a
// /32 on its loopback. False (the test should skip) without root or without the tools.
bool PrivateNetworkWith(const std::vector<std::string>& addresses);

// Runs a program of the test and its output; "" for the path takes argv[0] from /usr/bin or
// /usr/sbin.
platform::machine_test::ProgramResult Run(const std::vector<std::string>& argv);

// dnsmasq answering the zone (files written into `dir`, probe.test with `probe_answers`) on
// `address`:`port`, serving before this returns; stopped when the returned program is dropped
// after a SIGTERM (see ~DnsPeers).
Result<std::unique_ptr<platform::machine_test::RunningProgram>> StartDnsmasq(
    const std::filesystem::path& dir, const std::string& address, int port,
    const std::vector<std::string>& probe_answers = DnsPeerAddresses().probe_answers);

// Stops a program started by the fixtures and waits for it.
void Stop(std::unique_ptr<platform::machine_test::RunningProgram>& program);

class DnsPeers {
 public:
  // The three peers, each answering before this returns.
  static Result<std::unique_ptr<DnsPeers>> Start(DnsPeerAddresses addresses = {});
  ~DnsPeers();

  std::string DoHURL() const { return std::string("https://") + kDoHHost + kDoHPath; }
  netaddr::Address Bootstrap() const { return *netaddr::Address::Parse(addresses_.bootstrap); }
  // The probe name's addresses in the zone.
  const std::vector<std::string>& ProbeAnswers() const { return addresses_.probe_answers; }
  int ProxyPort() const { return proxy_port_; }
  const std::string& ProxyPassword() const { return password_; }
  int DnsmasqPort() const { return dnsmasq_port_; }
  const TestCa& Ca() const { return ca_; }
  const std::filesystem::path& Folder() const { return dir_.path(); }
  // What tinyproxy logged so far.
  std::string ProxyLog() const;
  // Stops dnsdist: the upstream stops answering.
  void StopDoH();

 private:
  DnsPeers(TestCa ca, DnsPeerAddresses addresses)
      : ca_(std::move(ca)), addresses_(std::move(addresses)) {}

  fs::TestTempDir dir_;
  TestCa ca_;
  DnsPeerAddresses addresses_;
  std::string password_;
  int dnsmasq_port_ = 0;
  int proxy_port_ = 0;
  std::vector<std::unique_ptr<platform::machine_test::RunningProgram>> programs_;
  pid_t dnsdist_ = -1;
};

}  // namespace vantora::testing::dns
