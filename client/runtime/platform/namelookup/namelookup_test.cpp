#include "client/runtime/platform/namelookup/namelookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"

namespace vantora::platform::namelookup {
namespace {

using namespace std::chrono_literals;

netaddr::Address A(std::string_view text) { return *netaddr::Address::Parse(text); }

std::vector<std::string> Texts(const std::vector<netaddr::Address>& list) {
  std::vector<std::string> out;
  for (const netaddr::Address& a : list) out.push_back(a.ToString());
  return out;
}

class NameLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SetEmulatedAnswer("Edge.Example.com", {A("2001:db8::7"), A("203.0.113.7"),
                                                       A("2001:db8::7"), A("198.51.100.9")}));
    ASSERT_TRUE(SetEmulatedAnswer("v6only.example.com", {A("2001:db8::1")}));
    ASSERT_TRUE(SetEmulatedAnswer("empty.example.com", {}));
  }

  machine_test::TempMachineRoot root_;
};

TEST_F(NameLookupTest, AnswersFromTheTable) {
  struct Case {
    std::string host;
    Family family;
    std::vector<std::string> want;  // empty: fails with `code`
    uint32_t code = 0;
  } cases[] = {
      // Order kept, duplicates dropped, names matched without case or the root's dot.
      {"edge.example.com", Family::kAny, {"2001:db8::7", "203.0.113.7", "198.51.100.9"}},
      {"EDGE.example.COM.", Family::kAny, {"2001:db8::7", "203.0.113.7", "198.51.100.9"}},
      {"edge.example.com", Family::kIPv4, {"203.0.113.7", "198.51.100.9"}},
      {"edge.example.com", Family::kIPv6, {"2001:db8::7"}},
      {"v6only.example.com", Family::kIPv4, {}, win::kWsaNoData},
      {"empty.example.com", Family::kAny, {}, win::kWsaNoData},
      {"unknown.example.com", Family::kAny, {}, win::kWsaHostNotFound},
      {"", Family::kAny, {}, win::kErrorInvalidParameter},
      // Literals answer themselves without the table.
      {"192.0.2.1", Family::kAny, {"192.0.2.1"}},
      {"2001:db8::5", Family::kIPv4, {}, win::kWsaNoData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = Resolve(Context::Background(), c.host, c.family);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().WinCode(), c.code) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(Texts(*got), c.want);
    }
  }
}

// The table is kept between lookups, yet a changed answer is what the very next lookup gives.
TEST_F(NameLookupTest, ChangedAnswerShowsOnTheNextLookup) {
  for (int n = 1; n <= 20; ++n) {
    const std::string address = "203.0.113." + std::to_string(10 + n % 2);
    ASSERT_TRUE(SetEmulatedAnswer("edge.example.com", {A(address)}));
    auto got = Resolve(Context::Background(), "edge.example.com");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Texts(*got), std::vector<std::string>{address}) << n;
  }
  ASSERT_TRUE(ClearEmulatedAnswers());
  auto gone = Resolve(Context::Background(), "edge.example.com");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().WinCode(), win::kWsaHostNotFound);
}

// A table of many names answered from several threads at once, each name with its own address.
TEST_F(NameLookupTest, ManyNamesFromManyThreads) {
  constexpr int kNames = 1500;
  ASSERT_TRUE(UpdateTable(MachinePath("net/resolver.json"), [](nlohmann::json& table) {
    for (int i = 0; i < kNames; ++i) {
      table["answers"]["s" + std::to_string(i) + ".example.com"] = {
          "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256)};
    }
    return OkStatus();
  }));
  std::atomic<int> next{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kNames; i = next++) {
        auto got = Resolve(Context::Background(), "s" + std::to_string(i) + ".example.com");
        const std::string want =
            "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        if (!got || Texts(*got) != std::vector<std::string>{want}) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(NameLookupTest, InjectedFailureCarriesItsCode) {
  ASSERT_TRUE(AddFaultRule(FailRule(std::string(kOpResolve), win::kWsaTryAgain)));
  auto first = Resolve(Context::Background(), "edge.example.com");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().WinCode(), win::kWsaTryAgain);
  EXPECT_TRUE(Resolve(Context::Background(), "edge.example.com"));
}

TEST_F(NameLookupTest, SlowLookupEndsWithTheContext) {
  ASSERT_TRUE(AddFaultRule(DelayRule(std::string(kOpResolve), 60s)));
  ScopedContext ctx = WithTimeout(Context::Background(), 50ms);
  const auto start = std::chrono::steady_clock::now();
  auto got = Resolve(ctx.ctx, "edge.example.com");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kContextDeadlineExceeded)) << got.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(NameLookupTest, SystemBackendAsksTheOperatingSystem) {
  ASSERT_TRUE(UseSystemLookup());
  // /etc/hosts names localhost on every machine the tests run on; the table's answer for it
  // must not be used once the system backend is chosen.
  ASSERT_TRUE(SetEmulatedAnswer("localhost", {A("192.0.2.99")}));
  ASSERT_TRUE(UseSystemLookup());
  auto got = Resolve(Context::Background(), "localhost", Family::kIPv4);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Texts(*got), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(NameLookupTest, SystemBackendGivesUpWhenTheContextHasEnded) {
  ASSERT_TRUE(UseSystemLookup());
  ScopedContext ctx = WithCancel(Context::Background());
  ctx.cancel.Cancel();
  auto got = Resolve(ctx.ctx, "localhost");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kContextCanceled));
}

// Lookups given up near the moment the resolver finishes them, from many threads at once: a
// lookup whose waiter gave up just as the resolver finished it must leave nothing of the
// waiter's behind for the resolver to touch (the process once crashed in the resolver's thread).
TEST_F(NameLookupTest, SystemBackendSurvivesLookupsGivenUpAsTheyFinish) {
  ASSERT_TRUE(UseSystemLookup());
  std::atomic<int> answered = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &answered] {
      for (int i = 0; i < 400; ++i) {
        // From at once to well past a lookup of /etc/hosts.
        ScopedContext ctx = WithTimeout(Context::Background(),
                                        std::chrono::microseconds(((t * 400 + i) * 37) % 3000));
        if (Resolve(ctx.ctx, "localhost", Family::kIPv4)) ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Some gave up and some were answered; the process is still here.
  EXPECT_GT(answered.load(), 0);
  auto got = Resolve(Context::Background(), "localhost", Family::kIPv4);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Texts(*got), std::vector<std::string>{"127.0.0.1"});
}

// Asking the name servers alone: the emulated table answers as Resolve does, but no literal is
// answered without asking, and the system's resolver, which would read /etc/hosts (it knows
// localhost), is refused rather than taken for the name servers' answer.
TEST_F(NameLookupTest, NameServersAloneAreTheTableOrNothing) {
  auto v4 = ResolveFromNameServers(Context::Background(), "edge.example.com.", Family::kIPv4);
  ASSERT_TRUE(v4) << v4.error().Text();
  EXPECT_EQ(Texts(*v4), (std::vector<std::string>{"203.0.113.7", "198.51.100.9"}));
  auto unknown = ResolveFromNameServers(Context::Background(), "unknown.example.com");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().WinCode(), win::kWsaHostNotFound);
  auto literal = ResolveFromNameServers(Context::Background(), "192.0.2.1");
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error().WinCode(), win::kWsaHostNotFound);
  ASSERT_TRUE(AddFaultRule(FailRule(std::string(kOpResolve), win::kWsaTryAgain)));
  auto injected = ResolveFromNameServers(Context::Background(), "edge.example.com");
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().WinCode(), win::kWsaTryAgain);

  ASSERT_TRUE(UseSystemLookup());
  ASSERT_TRUE(Resolve(Context::Background(), "localhost", Family::kIPv4));
  auto system = ResolveFromNameServers(Context::Background(), "localhost", Family::kIPv4);
  ASSERT_FALSE(system);
  EXPECT_EQ(system.error().WinCode(), kErrorNotSupported);
}

}  // namespace
}  // namespace vantora::platform::namelookup
