// Resolver readiness against Debian's dnsmasq on port 53 of the test's own network namespace,
// and the DNS ingress owner against the machine's real listener table (and, for the sizing
// rules of the table call, against table calls of the test's own).
#include "client/runtime/networkhost/dns/readiness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/platform/net/listeners.h"
#include "client/runtime/platform/net/tcp.h"
#include "client/runtime/platform/net/udp.h"
#include "testing/dns/dns_peers.h"

namespace vantora::networkhost::dns {
namespace {

constexpr char kServer[] = "127.0.0.53";

// The parse result is dereferenced unchecked, so pass only literals that are known to parse. Zones
// are allowed so that "fe80::1%lo" reaches the code under test instead of ending here.
netaddr::Address At(std::string_view text) {
  return *netaddr::Address::Parse(text, {.allow_zone = true});
}
std::vector<netaddr::Address> All(std::initializer_list<std::string_view> texts) {
  std::vector<netaddr::Address> out;
  for (std::string_view t : texts) out.push_back(At(t));
  return out;
}

// The relay test binds its readiness to this scope and then asks with a copy whose interface index
// is 18 instead of 17.
const DNSRecoveryScope kScope{"tx-ready", "3f2504e0-4f89-11d3-9a0c-0305e82c3301", 17};

// Binding port 53 inside a private network namespace keeps the test clear of a resolver the
// machine itself may run there. Where such a namespace cannot be had, the tests are skipped, not
// failed.
class ResolverReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantora::testing::dns::PrivateNetworkWith({})) {
      GTEST_SKIP() << "needs root and a network namespace of the test's own";
    }
    auto dnsmasq = vantora::testing::dns::StartDnsmasq(dir_.path(), kServer, 53);
    ASSERT_TRUE(dnsmasq) << dnsmasq.error().Text();
    dnsmasq_ = std::move(*dnsmasq);
  }
  // GoogleTest runs TearDown even after SetUp has skipped or failed an assertion, so Stop must
  // cope with a dnsmasq_ that was never filled.
  void TearDown() override { vantora::testing::dns::Stop(dnsmasq_); }

  fs::TestTempDir dir_;
  std::unique_ptr<platform::machine_test::RunningProgram> dnsmasq_;
  Context ctx_ = Context::Background();
};

// The answers are compared as a set: every expected address must come back and no other. Order,
// letter case and one trailing dot in the name make no difference, as the second case shows.
TEST_F(ResolverReadinessTest, ReadyOnlyForExactlyTheExpectedAnswers) {
  struct Case {
    const char* name;
    std::string server;
    DNSResolverProbe probe;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"both answers", kServer, {"probe.test", All({"192.0.2.1", "192.0.2.2"})}, true},
      {"other order, trailing dot", kServer, {"Probe.Test.", All({"192.0.2.2", "192.0.2.1"})}, true},
      {"one missing from the answer", kServer, {"probe.test", All({"192.0.2.1", "192.0.2.2", "192.0.2.3"})}, false},
      {"an extra answer", kServer, {"probe.test", All({"192.0.2.1"})}, false},
      {"a name nobody knows", kServer, {"nothing.test", All({"192.0.2.1"})}, false},
      {"nobody on port 53", "127.0.0.54", {"probe.test", All({"192.0.2.1", "192.0.2.2"})}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = CheckDNSResolverReadiness(ctx_, At(c.server), c.probe);
    EXPECT_EQ(s.has_value(), c.ready);
    // A wrong answer, an unknown name and a silent server all end in the same error, so callers
    // need to test for only one.
    if (!s) {
      EXPECT_TRUE(s.error().Is(ErrDNSResolverNotReady));
    }
  }
}

// An IPv6 server is asked over IPv6, as an IPv4 one over IPv4; the answers it must give are still
// the probe name's IPv4 addresses.
TEST_F(ResolverReadinessTest, AnIPv6ServerIsAskedOverIPv6) {
  // The fixture's own dnsmasq is still running out of dir_, so the second server gets a directory
  // to itself.
  fs::TestTempDir zone;
  auto v6 = vantora::testing::dns::StartDnsmasq(zone.path(), "::1", 53);
  ASSERT_TRUE(v6) << v6.error().Text();
  const DNSResolverProbe both{"probe.test", All({"192.0.2.1", "192.0.2.2"})};
  EXPECT_TRUE(CheckDNSResolverReadiness(ctx_, At("::1"), both));
  // The server returns two addresses and only one is expected. The refusal shows that answers
  // fetched over IPv6 are compared as strictly as those fetched over IPv4.
  Status extra = CheckDNSResolverReadiness(ctx_, At("::1"), {"probe.test", All({"192.0.2.1"})});
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().Is(ErrDNSResolverNotReady));
  // Nobody answers on another IPv6 address of the namespace's loopback.
  EXPECT_FALSE(CheckDNSResolverReadiness(ctx_, At("::2"), both));
  // TearDown stops only dnsmasq_, so this second server has to be stopped by the test itself.
  vantora::testing::dns::Stop(*v6);
}

TEST_F(ResolverReadinessTest, BadProbesFailBeforeAnyQuery) {
  // These are the answers dnsmasq really gives for probe.test, so a row that uses them with that
  // name can be refused only for its server.
  const auto good = All({"192.0.2.1", "192.0.2.2"});
  struct Case {
    const char* name;
    std::string server;
    DNSResolverProbe probe;
  };
  // Each row breaks one rule. The long name has 63+1+63+1+63+1+62 = 254 bytes, one more than DNS
  // allows in text form, while each label stays within 63, so only the total length is wrong. The
  // nine answers are distinct unicast addresses, so only their number is.
  const std::vector<Case> cases = {
      {"two trailing dots", kServer, {"probe.test..", good}},
      {"254 bytes", kServer, {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'), good}},
      {"label of 64", kServer, {std::string(64, 'a') + ".test", good}},
      {"underscore", kServer, {"_dns.probe.test", good}},
      {"leading hyphen", kServer, {"-probe.test", good}},
      {"IP literal", kServer, {"192.0.2.1", good}},
      {"duplicate answer", kServer, {"probe.test", All({"192.0.2.1", "192.0.2.1"})}},
      {"IPv6 answer", kServer, {"probe.test", All({"2001:db8::1"})}},
      {"0.0.0.0", kServer, {"probe.test", All({"0.0.0.0"})}},
      {"multicast answer", kServer, {"probe.test", All({"224.0.0.1"})}},
      {"nine answers", kServer, {"probe.test", All({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7", "192.0.2.8", "192.0.2.9"})}},
      {"server 0.0.0.0", "0.0.0.0", {"probe.test", good}},
      {"server IPv4-mapped", "::ffff:127.0.0.53", {"probe.test", good}},
      {"server with a zone", "fe80::1%lo", {"probe.test", good}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = CheckDNSResolverReadiness(ctx_, At(c.server), c.probe);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrDNSResolverNotReady));
  }
}

// One call of the built readiness runs the caller's admission twice. The steps list records each
// run, which lets the test see both how often and with which server it was asked.
TEST_F(ResolverReadinessTest, GenericReadinessAdmitsProbesAndAdmitsAgain) {
  std::vector<std::string> steps;
  bool refuse_second = false;
  // The lambda holds steps and refuse_second by reference, so the test can change its behaviour
  // after the readiness has been built from it.
  DNSApplyReadiness admission = [&](const Context&, const DNSRecoveryScope&, const DNSFamily&,
                                    const std::vector<netaddr::Address>& servers) -> Status {
    steps.push_back("admit " + servers.front().ToString());
    // The entry was pushed just above, so a size of 2 means this is the second admission since the
    // last clear. Tests that rely on it must clear steps first.
    if (refuse_second && steps.size() == 2) return Error("policy_refused");
    return OkStatus();
  };
  auto readiness = BuildDNSApplyReadiness({"probe.test", All({"192.0.2.1", "192.0.2.2"})}, admission);
  ASSERT_TRUE(readiness);
  EXPECT_TRUE((*readiness)(ctx_, kScope, "ipv4", All({kServer})));
  EXPECT_EQ(steps, (std::vector<std::string>{"admit 127.0.0.53", "admit 127.0.0.53"}));

  // The family must match exactly, with no case folding or trimming, and the server list can be
  // neither empty nor nine long. The nine are copies of a working server, so it is not an
  // unreachable address that fails the call.
  struct Bad {
    const char* name;
    std::string family;
    std::vector<netaddr::Address> servers;
  } bad[] = {{"family in capitals", "IPv4", All({kServer})},
             {"family with a blank", "ipv4 ", All({kServer})},
             {"no server", "ipv4", {}},
             {"nine servers", "ipv4", std::vector<netaddr::Address>(9, At(kServer))}};
  for (const Bad& b : bad) {
    // The successful call left two entries behind. Without the clear, the emptiness check below
    // could not show that this case was refused before its first admission.
    steps.clear();
    Status s = (*readiness)(ctx_, kScope, b.family, b.servers);
    ASSERT_FALSE(s) << b.name;
    // Bad arguments give ErrRecoveryInvalid here, unlike a resolver that fails its probe, which
    // gives ErrDNSResolverNotReady.
    EXPECT_TRUE(s.error().Is(journal::ErrRecoveryInvalid)) << b.name;
    EXPECT_TRUE(steps.empty()) << b.name;
  }
  // A refused second admission is the answer, unchanged.
  steps.clear();
  refuse_second = true;
  EXPECT_TRUE((*readiness)(ctx_, kScope, "ipv4", All({kServer})).error().Is("policy_refused"));

  // An empty name, an empty answer list and a null admission are refused when the readiness is
  // built, so the fault shows up before any DNS change is attempted.
  EXPECT_FALSE(BuildDNSApplyReadiness({"", All({"192.0.2.1"})}, admission));
  EXPECT_FALSE(BuildDNSApplyReadiness({"probe.test", {}}, admission));
  EXPECT_FALSE(BuildDNSApplyReadiness({"probe.test", All({"192.0.2.1"})}, nullptr));
}

// The owned relay as readiness sees it: running or not, as the test says.
class SwitchedResolver final : public OwnedDNSResolver {
 public:
  Status Start(const Context&) override { return OkStatus(); }
  bool RunningAt(const netaddr::Address& a) const override {
    ++asked;
    return running && a == At("127.0.0.1");
  }
  Status Close(const Context&) override { return OkStatus(); }
  bool running = true;
  mutable int asked = 0;
};

// Nothing listens for this test, and it needs neither root nor a namespace: each call is expected
// to end before a DNS query would be sent.
TEST(OwnedRelayReadinessTest, OnlyTheRelayOfThisScopeOn127001IsAsked) {
  auto relay = std::make_shared<SwitchedResolver>();
  int admitted = 0;
  DNSApplyReadiness admission = [&](const Context&, const DNSRecoveryScope&, const DNSFamily&,
                                    const std::vector<netaddr::Address>&) -> Status {
    ++admitted;
    relay->running = false;  // the relay stops right after the caller's admission
    return OkStatus();
  };
  // The readiness shares ownership of the relay, and the test keeps its own pointer to it so that
  // the admission can switch it off in the middle of a call.
  auto readiness = BuildOwnedDNSRelayReadiness(kScope, relay, {"probe.test", All({"192.0.2.1"})},
                                               admission);
  ASSERT_TRUE(readiness);
  DNSRecoveryScope other_index = kScope;
  other_index.InterfaceIndex = 18;
  struct Case {
    const char* name;
    DNSRecoveryScope scope;
    std::string family;
    std::vector<netaddr::Address> servers;
  } cases[] = {
      {"ipv6", kScope, "ipv6", All({"127.0.0.1"})},
      {"two servers", kScope, "ipv4", All({"127.0.0.1", "127.0.0.2"})},
      {"::1", kScope, "ipv4", All({"::1"})},
      {"another interface index", other_index, "ipv4", All({"127.0.0.1"})},
  };
  // These cases must come before the call that is admitted, because the admission turns the relay
  // off for good. While the loop runs the relay is still up, so each refusal comes from the
  // family, the servers or the scope.
  for (const auto& c : cases) {
    Status s = (*readiness)(Context::Background(), c.scope, c.family, c.servers);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Is(ErrDNSResolverNotReady)) << c.name;
  }
  EXPECT_EQ(admitted, 0) << "refused before the caller's admission";
  // A relay that stops after the admission is not ready, and nothing is probed.
  Status stopped = (*readiness)(Context::Background(), kScope, "ipv4", All({"127.0.0.1"}));
  EXPECT_TRUE(stopped.error().Is(ErrDNSResolverNotReady));
  // One admission, where the generic readiness makes two on success: the stopped relay was noticed
  // after the first, which ended the call.
  EXPECT_EQ(admitted, 1);
  EXPECT_FALSE(BuildOwnedDNSRelayReadiness(kScope, nullptr, {"probe.test", All({"192.0.2.1"})},
                                           admission));
}

// A listener table of the test's own, in the system's layout.
struct Row {
  std::string address;
  int port;
  int pid;
  // The default is the state that counts as listening; the "not listening" case passes 5 instead.
  uint32_t state = 2;
};
// Builds a callable that behaves like the system's table call. The rows are captured by value, so
// the table stays valid after the caller's vector is gone.
TcpListenerTableCall Table(std::vector<Row> rows) {
  return [rows](std::span<uint8_t> buffer, uint32_t& size) -> uint32_t {
    // A 4-byte row count is followed by 24 bytes for each row, so one row needs 28 bytes and two
    // need 52.
    const uint32_t needed = static_cast<uint32_t>(4 + 24 * rows.size());
    // A short buffer is left untouched, and the caller gets the needed size with code 122. A call
    // with no buffer always lands here, since even an empty table needs 4 bytes, and that makes it
    // the sizing call.
    if (buffer.size() < needed) {
      size = needed;
      return 122;
    }
    // Writes the number with its lowest byte first, so 28 becomes 1C 00 00 00.
    auto put = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) buffer[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, static_cast<uint32_t>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
      const size_t at = 4 + 24 * i;
      put(at, rows[i].state);
      const auto bytes = At(rows[i].address).As4();
      std::copy(bytes.begin(), bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at + 4));
      // The port goes in with its high byte first, unlike the other numbers: 8118 is 0x1FB6 and is
      // stored as 1F B6. The two bytes after it keep whatever the caller's buffer held.
      buffer[at + 8] = static_cast<uint8_t>(rows[i].port >> 8);
      buffer[at + 9] = static_cast<uint8_t>(rows[i].port & 0xFF);
      put(at + 12, 0), put(at + 16, 0);
      put(at + 20, static_cast<uint32_t>(rows[i].pid));
    }
    size = needed;
    return 0;
  };
}

TEST(DNSProxyOwnerTest, TheEngineAloneListensOnTheIngress) {
  constexpr int kEngine = 4242, kPort = 8118;
  const EngineStateFunc engine = [] { return EngineProcessState{true, kEngine}; };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    bool owned;
  } cases[] = {
      {"the engine on 127.0.0.1", {{"127.0.0.1", kPort, kEngine}}, true},
      {"nobody listens", {{"127.0.0.1", kPort + 1, kEngine}}, false},
      {"the engine on 0.0.0.0 too", {{"127.0.0.1", kPort, kEngine}, {"0.0.0.0", kPort, kEngine}}, false},
      {"another process on 127.0.0.1", {{"127.0.0.1", kPort, 4343}}, false},
      {"another address is ignored", {{"192.0.2.1", kPort, 4343}, {"127.0.0.1", kPort, kEngine}}, true},
      {"two engine rows", {{"127.0.0.1", kPort, kEngine}, {"127.0.0.1", kPort, kEngine}}, false},
      {"not listening", {{"127.0.0.1", kPort, kEngine, 5}}, false},
  };
  for (const Case& c : cases) {
    Status s = checkDNSProxyOwner(Context::Background(), At("127.0.0.1"), kPort, engine,
                                  Table(c.rows));
    EXPECT_EQ(s.has_value(), c.owned) << c.name;
    if (!s) {
      EXPECT_TRUE(s.error().Is(ErrDNSProxyOwnership)) << c.name;
    }
  }
  // This table passes the ownership check, so the refused cases that use it must fail through
  // their address, port or engine state.
  const auto good = Table({{"127.0.0.1", kPort, kEngine}});
  int reads = 0;
  // The first read gives pid 4242, which matches the table, and later reads give 4444. A check
  // that read the state only once would accept this, so the case holds the code to reading it
  // again.
  const EngineStateFunc restarts = [&] { return EngineProcessState{true, ++reads == 1 ? kEngine : 4444}; };
  struct Refused {
    const char* name;
    netaddr::Address address;
    int port;
    EngineStateFunc engine;
    TcpListenerTableCall table;
  } refused[] = {
      {"engine not running", At("127.0.0.1"), kPort, [] { return EngineProcessState{false, kEngine}; }, good},
      {"engine pid 0", At("127.0.0.1"), kPort, [] { return EngineProcessState{true, 0}; }, good},
      {"engine restarted", At("127.0.0.1"), kPort, restarts, good},
      {"endpoint ::1", At("::1"), kPort, engine, good},
      {"port 0", At("127.0.0.1"), 0, engine, good},
      {"no state function", At("127.0.0.1"), kPort, nullptr, good},
      {"answers without a buffer", At("127.0.0.1"), kPort, engine,
       [](std::span<uint8_t>, uint32_t& size) -> uint32_t { size = 4; return 0; }},
      {"never big enough", At("127.0.0.1"), kPort, engine,
       [](std::span<uint8_t> buffer, uint32_t& size) -> uint32_t {
         // It asks for 24 bytes more than it was given, whatever the buffer, so no read can ever
         // succeed and the check has to give up by itself.
         size = static_cast<uint32_t>(buffer.size() + 24);
         return 122;
       }},
      {"a size over 1 MiB", At("127.0.0.1"), kPort, engine,
       [](std::span<uint8_t>, uint32_t& size) -> uint32_t { size = (1 << 20) + 1; return 122; }},
  };
  for (const Refused& r : refused) {
    Status s = checkDNSProxyOwner(Context::Background(), r.address, r.port, r.engine, r.table);
    ASSERT_FALSE(s) << r.name;
    EXPECT_TRUE(s.error().Is(ErrDNSProxyOwnership)) << r.name;
  }
}

// The table is asked for its size first, without a buffer, and then read at the size it reports;
// a table that grows between the calls is read again at its new size, at most three times.
TEST(DNSProxyOwnerTest, TheTableIsSizedWithoutABufferThenReadAtTheReportedSize) {
  constexpr int kEngine = 4242, kPort = 8118;
  const EngineStateFunc engine = [] { return EngineProcessState{true, kEngine}; };
  const TcpListenerTableCall table = Table({{"127.0.0.1", kPort, kEngine}});
  // How many rows the table has grown by at each call (the last entry repeats).
  auto growing = [&](std::vector<int> growth, std::vector<size_t>& buffers) {
    return [growth, &buffers, calls = size_t{0}](std::span<uint8_t> buffer,
                                                 uint32_t& size) mutable -> uint32_t {
      buffers.push_back(buffer.size());
      // The index stops at the last entry: with growth {0, 1} the calls see 0, 1, 1 and so on.
      const int extra = growth[std::min(calls++, growth.size() - 1)];
      std::vector<Row> rows;
      // The added rows use ports from 20000 and pids from 5000, so they change the table's size
      // without touching the result for kPort.
      for (int i = 0; i < extra; ++i) rows.push_back({"127.0.0.1", 20000 + i, 5000 + i});
      rows.push_back({"127.0.0.1", kPort, kEngine});
      return Table(rows)(buffer, size);
    };
  };
  // With growth {0, 1} the sizing call reports 28. The first read offers 28 but two rows now need
  // 52, and the second offers 52 and succeeds, hence buffers 0, 28, 52. With {0, 1, 2, 3} the
  // third read offers 76 while four rows need 100, and no fourth read follows.
  struct Case {
    const char* name;
    std::vector<int> growth;
    bool owned;
    std::vector<size_t> buffers;  // the buffer of each call
  } cases[] = {
      {"steady", {0}, true, {0, 28}},
      {"a row more at the first read", {0, 1}, true, {0, 28, 52}},
      {"growing until the third read", {0, 1, 2, 2}, true, {0, 28, 52, 76}},
      {"still growing at the third read", {0, 1, 2, 3}, false, {0, 28, 52, 76}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> buffers;
    Status s = checkDNSProxyOwner(Context::Background(), At("127.0.0.1"), kPort, engine,
                                  growing(c.growth, buffers));
    EXPECT_EQ(s.has_value(), c.owned) << c.name;
    EXPECT_EQ(buffers, c.buffers) << c.name;
  }
  // The first call must ask for a buffer: a table that answers it at once is refused, as is a
  // first answer with a size out of range.
  const TcpListenerTableCall answers_at_once = [&](std::span<uint8_t> buffer, uint32_t& size) {
    // Once it is given a buffer this behaves like the good table, so the refusal can come only
    // from its first answer.
    if (buffer.empty()) {
      size = 4;
      return uint32_t{0};
    }
    return table(buffer, size);
  };
  EXPECT_FALSE(
      checkDNSProxyOwner(Context::Background(), At("127.0.0.1"), kPort, engine, answers_at_once));
  // A size of 3 cannot hold even the 4-byte row count, and (1 << 20) + 1 = 1048577 is one byte
  // over 1 MiB.
  for (uint32_t first : {uint32_t{3}, uint32_t{(1 << 20) + 1}}) {
    const TcpListenerTableCall out_of_range = [&, first](std::span<uint8_t> buffer,
                                                        uint32_t& size) {
      if (buffer.empty()) {
        size = first;
        return uint32_t{122};
      }
      return table(buffer, size);
    };
    EXPECT_FALSE(
        checkDNSProxyOwner(Context::Background(), At("127.0.0.1"), kPort, engine, out_of_range))
        << first;
  }
  // An ended context ends the read before the sized call.
  ScopedContext ended = WithCancel(Context::Background());
  int calls = 0;
  const TcpListenerTableCall counted = [&](std::span<uint8_t> buffer, uint32_t& size) {
    ++calls;
    // Cancelling inside the sizing call means the context was still live on entry, so the check
    // has to look at it again before it reads the table.
    ended.cancel.Cancel();
    return table(buffer, size);
  };
  Status cancelled = checkDNSProxyOwner(ended.ctx, At("127.0.0.1"), kPort, engine, counted);
  ASSERT_FALSE(cancelled);
  // Cancellation keeps an error of its own, so a caller can tell an interrupted check from an
  // ingress that somebody else holds.
  EXPECT_FALSE(cancelled.error().Is(ErrDNSProxyOwnership));
  EXPECT_EQ(calls, 1);
}

// The system's own table: asked without a buffer it answers with a size for one row per socket,
// and read at that size it holds them all.
TEST(DNSProxyOwnerTest, TheSystemsTableAnswersTheSizingCall) {
  // The open listener guarantees that the system's table has at least one row. Port 0 lets the
  // system choose a free port.
  auto listener = platform::net::ListenTcp4("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  uint32_t size = 0;
  ASSERT_EQ(platform::net::GetTcpListenerTable4({}, size),
            platform::net::kTcpTableInsufficientBuffer);
  // The lower bound is the row count plus one row, 28 bytes; the next check confirms that the rest
  // divides into whole 24-byte rows.
  EXPECT_GE(size, 4u + 24u);
  EXPECT_EQ((size - 4) % 24, 0u);
}

TEST(DNSProxyOwnerTest, TheMachinesOwnTableNamesTheListener) {
  auto listener = platform::net::ListenTcp4("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const platform::ProcessId self = static_cast<platform::ProcessId>(::getpid());
  EXPECT_TRUE(checkDNSProxyOwner(Context::Background(), At("127.0.0.1"), listener->port,
                                 [&] { return EngineProcessState{true, self}; }));
  // Same listener, same port, but a pid one higher than the real owner's, so only the owner
  // comparison can refuse it.
  EXPECT_FALSE(checkDNSProxyOwner(Context::Background(), At("127.0.0.1"), listener->port,
                                  [&] { return EngineProcessState{true, self + 1}; }));
  // A listener on every address is refused even when it is the engine's own.
  auto wildcard = platform::net::ListenTcp4("0.0.0.0", 0);
  ASSERT_TRUE(wildcard);
  EXPECT_FALSE(checkDNSProxyOwner(Context::Background(), At("127.0.0.1"), wildcard->port,
                                  [&] { return EngineProcessState{true, self}; }));
}

}  // namespace
}  // namespace vantora::networkhost::dns
