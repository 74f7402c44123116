// The system DNS probe over functions of the test's own (completions on other threads, in
// every order the system may give them) and over the name lookup port's emulated answers.
#include "client/runtime/networkhost/dns/system_probe.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "client/runtime/internal/strings/utf16.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/platform/namelookup/namelookup.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::networkhost::dns {
namespace {

netaddr::Address V4(std::string_view text) { return *netaddr::Address::Parse(text); }

const DNSRecoveryScope kProbeScope{"tx-probe", "3f2504e0-4f89-11d3-9a0c-0305e82c3301", 17};
const DNSResolverProbe kProbe{"Probe.Test", {V4("192.0.2.1"), V4("192.0.2.2")}};

// A system whose answers the test writes: records as listed, completed synchronously, from
// another thread, or never (until cancelled, or not even then).
struct FakeSystem {
  enum class Completion { kSync, kThread, kOnlyForeign, kNever };
  Completion completion = Completion::kThread;
  std::vector<std::string> answers{"192.0.2.1", "192.0.2.2"};
  std::u16string record_name = u"probe.test";
  uint16_t type = kDNSTypeA;
  uint64_t options = kSystemDNSQueryOptions;
  std::atomic<int> cancels{0};
  std::atomic<int> frees{0};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<SystemDNSRecord>> records;
  SystemDNSResult foreign;
  std::promise<void> started;  // the query was handed to the system

  ~FakeSystem() {
    for (auto& t : threads) t.join();
  }

  void Fill(SystemDNSQuery& q) {
    SystemDNSRecord* previous = nullptr;
    for (const std::string& a : answers) {
      records.push_back(std::make_unique<SystemDNSRecord>());
      SystemDNSRecord* r = records.back().get();
      r->Name = record_name.c_str();
      r->Type = type;
      r->DataLength = 4;
      r->Flags = kDNSSectionAnswer | kDNSCharSetUnicode;
      const auto bytes = V4(a).As4();
      std::memcpy(&r->IPv4, bytes.data(), 4);
      if (previous) previous->Next = r; else q.result.Records = r;
      previous = r;
    }
    q.result.Options = options;
  }

  SystemDNSFunctions Api() {
    SystemDNSFunctions api;
    api.start = [this](SystemDNSQuery& q) -> uint32_t {
      switch (completion) {
        case Completion::kSync:
          Fill(q);
          return 0;
        case Completion::kThread:
          Fill(q);
          threads.emplace_back([&q, key = q.request.Context] { systemDNSComplete(key, &q.result); });
          return kDNSRequestPending;
        case Completion::kOnlyForeign:
          started.set_value();
          threads.emplace_back([this, key = q.request.Context] { systemDNSComplete(key, &foreign); });
          return kDNSRequestPending;
        case Completion::kNever:
          return kDNSRequestPending;
      }
      return 1;
    };
    api.cancel = [this](SystemDNSQuery&) -> uint32_t {
      ++cancels;
      return 0;
    };
    api.free = [this](SystemDNSRecord*) { ++frees; };
    api.callback = &systemDNSComplete;
    return api;
  }
};

TEST(SystemDNSProbeTest, OnlyExactlyTheExpectedRecordsPass) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool passes;
  } cases[] = {
      {"A then B", {"192.0.2.1", "192.0.2.2"}, true},
      {"B then A", {"192.0.2.2", "192.0.2.1"}, true},
      {"only A", {"192.0.2.1"}, false},
      {"A, B, A", {"192.0.2.1", "192.0.2.2", "192.0.2.1"}, false},
      {"A, B, C", {"192.0.2.1", "192.0.2.2", "192.0.2.3"}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    for (auto completion : {FakeSystem::Completion::kSync, FakeSystem::Completion::kThread}) {
      FakeSystem system;
      system.completion = completion;
      system.answers = c.answers;
      Status s = checkSystemDNSWithResultFlags(Context::Background(), kProbeScope, kProbe,
                                               system.Api(), 0);
      EXPECT_EQ(s.has_value(), c.passes) << c.name;
      if (!s) {
        EXPECT_TRUE(s.error().Is(ErrSystemDNSProbe));
      }
      EXPECT_TRUE(systemDNSQueriesRetired(Context::Background(), kProbeScope)) << c.name;
    }
  }
}

TEST(SystemDNSProbeTest, WhatTheSystemDidNotHonourFails) {
  struct Case {
    const char* name;
    std::function<void(FakeSystem&)> change;
  } cases[] = {
      {"options differ", [](FakeSystem& s) { s.options = kSystemDNSQueryOptions & ~0x8; }},
      {"another name", [](FakeSystem& s) { s.record_name = u"other.test"; }},
      {"a CNAME", [](FakeSystem& s) { s.type = 5; }},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    c.change(system);
    EXPECT_FALSE(checkSystemDNSWithResultFlags(Context::Background(), kProbeScope, kProbe,
                                               system.Api(), 0))
        << c.name;
  }
  FakeSystem trailing;
  trailing.record_name = u"PROBE.test.";
  EXPECT_TRUE(checkSystemDNSWithResultFlags(Context::Background(), kProbeScope, kProbe,
                                            trailing.Api(), 0));
}

TEST(SystemDNSProbeTest, BadProbesFailBeforeAnyQuery) {
  const std::vector<DNSResolverProbe> bad = {
      {"single", kProbe.Answers},
      {"192.0.2.1", kProbe.Answers},
      {std::string(64, 'a') + ".test", kProbe.Answers},
      {"-probe.test", kProbe.Answers},
      {"probe_x.test", kProbe.Answers},
      {"probe.test", std::vector<netaddr::Address>(9, V4("192.0.2.1"))},
      {"probe.test", {V4("192.0.2.1"), V4("192.0.2.1")}},
      {"probe.test", {*netaddr::Address::Parse("2001:db8::1")}},
      {"probe.test", {V4("0.0.0.0")}},
      {"probe.test", {V4("224.0.0.1")}},
  };
  for (const auto& probe : bad) {
    FakeSystem system;
    bool started = false;
    SystemDNSFunctions api = system.Api();
    api.start = [&](SystemDNSQuery&) -> uint32_t {
      started = true;
      return 1;
    };
    EXPECT_FALSE(checkSystemDNSWithResultFlags(Context::Background(), kProbeScope, probe, api, 0))
        << probe.Name;
    EXPECT_FALSE(started) << probe.Name;
  }
  EXPECT_EQ(*validatedSystemDNSProbe(kProbe), "probe.test.");
  EXPECT_EQ(*validatedSystemDNSProbe({"probe.test.", kProbe.Answers}), "probe.test.");
}

TEST(SystemDNSProbeTest, AForeignCompletionNeverHoldsTheCallerPastItsContext) {
  ManualClock clock;
  ScopedContext caller = WithTimeout(Context::Background(clock), std::chrono::seconds(30));
  FakeSystem system;
  system.completion = FakeSystem::Completion::kOnlyForeign;
  std::optional<Status> result;
  // A scope of this test alone: its query is never retired in this process.
  const DNSRecoveryScope scope{"tx-foreign", kProbeScope.InterfaceID, kProbeScope.InterfaceIndex};
  std::thread probe([&] {
    result = checkSystemDNSWithResultFlags(caller.ctx, scope, kProbe, system.Api(), 0);
  });
  // The probe's own 5 s pass: it cancels, and the system never completes the query.
  system.started.get_future().wait();
  clock.Advance(kSystemDNSProbeTimeout);
  // Then the caller's own deadline ends the wait.
  clock.Advance(std::chrono::seconds(30));
  probe.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(system.cancels, 1);
  // The query stays registered: the system may still write into it, so the scope is not
  // retired, and another scope is.
  EXPECT_FALSE(systemDNSQueriesRetired(Context::Background(), scope));
  EXPECT_TRUE(systemDNSQueriesRetired(Context::Background(), kProbeScope));
}

TEST(SystemDNSProbeTest, TheNativeProbeAsksTheNameLookupPort) {
  platform::machine_test::TempMachineRoot root;
  struct Case {
    const char* name;
    std::vector<std::string> seeded;
    bool passes;
  } cases[] = {
      {"A and B", {"192.0.2.1", "192.0.2.2"}, true},
      {"B and A", {"192.0.2.2", "192.0.2.1"}, true},
      {"only A", {"192.0.2.1"}, false},
      {"unknown name", {}, false},
  };
  for (const Case& c : cases) {
    std::vector<netaddr::Address> seeded;
    for (const auto& a : c.seeded) seeded.push_back(V4(a));
    ASSERT_TRUE(platform::namelookup::ClearEmulatedAnswers());
    if (!seeded.empty()) {
      ASSERT_TRUE(platform::namelookup::SetEmulatedAnswer("probe.test", seeded));
    }
    Status s = checkSystemDNS(Context::Background(), kProbeScope, kProbe);
    EXPECT_EQ(s.has_value(), c.passes) << c.name;
  }
  EXPECT_TRUE(systemDNSQueriesRetired(Context::Background(), kProbeScope));
}

// The probe bypasses the hosts file: in a mount namespace of its own, a child puts the expected
// answers in /etc/hosts, where the operating system's resolver finds them, and switches the
// machine to that resolver. The probe does not take the hosts file's answer for the name
// servers'; it fails.
TEST(SystemDNSProbeTest, AnAnswerOfTheHostsFileIsNotTheNameServers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the suite runs as root)";
  platform::machine_test::TempMachineRoot root;
  const std::string hosts = (root.path() / "hosts").string();
  {
    std::ofstream out(hosts);
    out << "192.0.2.1 probe.test\n192.0.2.2 probe.test\n";
  }
  const int outcome = platform::testing::RunWithin(std::chrono::minutes(2), [&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        !platform::namelookup::UseSystemLookup()) {
      return 10;
    }
    Result<std::vector<netaddr::Address>> known =
        platform::namelookup::Resolve(Context::Background(), "probe.test",
                                      platform::namelookup::Family::kIPv4);
    if (!known || known->size() != 2) return 11;  // the hosts file answers the system resolver
    return checkSystemDNS(Context::Background(), kProbeScope, kProbe) ? 1 : 0;
  });
  EXPECT_EQ(outcome, 0);
}

}  // namespace
}  // namespace vantora::networkhost::dns
