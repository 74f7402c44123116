// Test helpers of the crash guard: fixed valid records and a look at the store as the guard
// sees it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/policy.h"
#include "client/runtime/networkhost/crashguard/record.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/wfp/test_support.h"

namespace vantora::networkhost::crashguard::testing {

inline CrashGuardRecord GoodRecord() {
  CrashGuardRecord record;
  record.schema = 1;
  record.id = "tx-0123456789abcdef0123456789abcdef";
  record.policy = "persistent-baseline-v1";
  record.provider = "11111111-1111-4111-8111-111111111111";
  record.sublayer = "22222222-2222-4222-8222-222222222222";
  record.rules = {"33333333-3333-4333-8333-333333333333", "44444444-4444-4444-8444-444444444444",
                  "55555555-5555-4555-8555-555555555555", "66666666-6666-4666-8666-666666666666"};
  return record;
}

// A valid record whose six keys all differ from GoodRecord's.
inline CrashGuardRecord OtherRecord() {
  CrashGuardRecord record = GoodRecord();
  record.id = "tx-fedcba9876543210fedcba9876543210";
  record.provider = "a1111111-1111-4111-8111-111111111111";
  record.sublayer = "a2222222-2222-4222-8222-222222222222";
  record.rules = {"a3333333-3333-4333-8333-333333333333", "a4444444-4444-4444-8444-444444444444",
                  "a5555555-5555-4555-8555-555555555555", "a6666666-6666-4666-8666-666666666666"};
  return record;
}

// Keys and filters of someone else's objects: key n is f0000000-0000-0000-0000-0000000000nn.
inline platform::WfpGuid ForeignKey(uint8_t n) {
  platform::WfpGuid key{};
  key[0] = 0xf0;
  key[15] = n;
  return key;
}

// A persistent filter of weight 10 on the IPv4 connect layer; the key is made by the engine
// when `n` is 0.
inline platform::WfpFilter ForeignFilter(uint8_t n, const platform::WfpGuid& sublayer,
                                         uint32_t action, uint32_t flags = 0) {
  platform::WfpFilter filter;
  if (n != 0) filter.key = ForeignKey(n);
  filter.name = "foreign " + std::to_string(n);
  filter.layer = platform::kWfpLayerAleAuthConnectV4;
  filter.sublayer = sublayer;
  filter.weight = platform::WfpWeight::Uint64(10);
  filter.action = action;
  filter.flags = platform::kWfpFlagPersistent | flags;
  return filter;
}

// Another program's tunnel in the store, as a VPN client of the sing-tun kind leaves it: a
// persistent sublayer "sing-tun" of the guard's weight (65535) holding, on the IPv4 connect
// layer, a block of remote port 53 (what the soft DNS admission looks for) and a hard permit of
// everything else (what outranks the guard's own rules). Keys ForeignKey(1) (the sublayer), 2
// and 3 (the filters), written to the caller's emulated machine.
inline Status AddCompetingTunnel() {
  Result<std::unique_ptr<platform::WfpSession>> session =
      platform::WfpSession::Open({.name = "sing-tun"});
  if (!session) return session.error();
  platform::WfpSublayer sublayer;
  sublayer.key = ForeignKey(1);
  sublayer.name = "sing-tun";
  sublayer.flags = platform::kWfpFlagPersistent;
  sublayer.weight = 0xFFFF;
  if (Status s = (*session)->AddSublayer(sublayer); !s) return s;
  platform::WfpFilter dns = ForeignFilter(2, sublayer.key, platform::kWfpActionBlock);
  platform::WfpCondition port;
  port.field = platform::WfpField::kRemotePort;
  port.match = platform::WfpMatch::kEqual;
  port.value = 53;
  dns.conditions = {port};
  if (Result<uint64_t> added = (*session)->AddFilter(dns); !added) return added.error();
  Result<uint64_t> permit = (*session)->AddFilter(ForeignFilter(
      3, sublayer.key, platform::kWfpActionPermit, platform::kWfpFlagClearActionRight));
  if (!permit) return permit.error();
  return OkStatus();
}

// What the engine holds now; an empty dump (after a test failure) when it cannot be read.
inline platform::wfp_test::WfpDump StoreNow() {
  Result<platform::wfp_test::WfpDump> dump = platform::wfp_test::DumpWfp();
  EXPECT_TRUE(dump) << dump.error().Text();
  return dump ? *dump : platform::wfp_test::WfpDump{};
}

// The code the injected faults fail with.
inline constexpr uint32_t kInjectedCode = 0x80320001;

// `op` fails on its nth call whose subject contains `match` (every call when empty), `count`
// times (0: every call from then on).
inline platform::FaultRule FailOn(std::string_view op, std::string match, uint64_t nth = 1,
                                  uint64_t count = 1) {
  platform::FaultRule rule = platform::FailRule(std::string(op), kInjectedCode, nth, count);
  rule.match = std::move(match);
  return rule;
}

// The dump with the fields the engine assigns (filter ids, effective weights) cleared, so it
// compares with a compiled policy.
inline platform::wfp_test::WfpDump AsCompiled(platform::wfp_test::WfpDump dump) {
  for (platform::WfpFilter& filter : dump.filters) {
    filter.id = 0;
    filter.effective_weight = 0;
  }
  return dump;
}

// What the store holds when exactly `policy` is installed (rules in the order they are added).
inline platform::wfp_test::WfpDump DumpOf(const CrashGuardPolicy& policy) {
  platform::wfp_test::WfpDump dump;
  dump.providers = {policy.provider};
  dump.sublayers = {policy.sublayer};
  dump.filters.assign(policy.rules.begin(), policy.rules.end());
  return dump;
}

// Makes <program_data>/Vantora as the service host leaves it: root's and 0755, like the folder
// above it.
inline std::filesystem::path MakeDataFolder(const std::filesystem::path& program_data) {
  namespace fsys = std::filesystem;
  const fsys::path data = program_data / "Vantora";
  for (const fsys::path& folder : {program_data, data}) {
    fsys::create_directory(folder);
    fsys::permissions(folder, fsys::perms::owner_all | fsys::perms::group_read |
                                  fsys::perms::group_exec | fsys::perms::others_read |
                                  fsys::perms::others_exec);
  }
  return data;
}

// The machine data folder as the service host leaves it (<temp>/ProgramData/Vantora, root's and
// 0755) with the network owner lease taken on it. Needs root.
class LeasedDataFolder {
 public:
  Status Take() {
    MakeDataFolder(temp_ / "ProgramData");
    auto api = ownership::nativeNetworkOwnerFunctions();
    if (!api) return api.error();
    auto got = ownership::acquireNetworkOwnerWith(Context::Background(),
                                                  path() / ownership::kNetworkOwnerLockName, *api);
    if (!got.ok()) return *got.error;
    lease_ = got.lease;
    return OkStatus();
  }

  std::filesystem::path path() const { return temp_ / "ProgramData" / "Vantora"; }
  const std::shared_ptr<ownership::NetworkOwnerLease>& lease() const { return lease_; }

 private:
  fs::TestTempDir temp_;
  std::shared_ptr<ownership::NetworkOwnerLease> lease_;
};

// Runs `work` in a forked child that then waits to be killed, and kills it with SIGKILL once the
// work has reported: a process that dies holding whatever it made. False when the work failed.
inline bool RunInAChildAndKillIt(const std::function<bool()>& work) {
  int ready[2];
  int hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    const char verdict = work() ? 'y' : 'n';
    if (::write(ready[1], &verdict, 1) != 1) ::_exit(2);
    char never;
    while (::read(hold[0], &never, 1) < 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char verdict = 'n';
  const bool reported = child > 0 && ::read(ready[0], &verdict, 1) == 1;
  if (child > 0) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ::close(ready[0]);
  ::close(hold[1]);
  return reported && verdict == 'y';
}

}  // namespace vantora::networkhost::crashguard::testing
