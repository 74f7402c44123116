// The emulated filtering engine in one process: transactions, object rules, paging, faults and
// the classifier.
#include "client/runtime/platform/wfp/wfp.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/wfp/test_support.h"

namespace vantora::platform {
namespace {

using wfp_test::DumpWfp;
using wfp_test::WfpDump;

// The first byte is fixed and the last is n, so no key built here is the zero key, not even
// Key(0), and two keys differ exactly when their n differs.
WfpGuid Key(uint8_t n) {
  WfpGuid key{};
  key[0] = 0xaa;
  key[15] = n;
  return key;
}

// A failed open is recorded with EXPECT and returned as nullptr, because gtest's ASSERT macros
// only work in functions returning void. Callers must therefore assert on the pointer before using
// it. The clock is passed as a raw pointer and stays the caller's.
std::unique_ptr<WfpSession> OpenSession(bool dynamic = false, Clock* clock = nullptr) {
  WfpSessionOptions options;
  options.name = "test";
  options.dynamic = dynamic;
  options.clock = clock;
  Result<std::unique_ptr<WfpSession>> session = WfpSession::Open(options);
  EXPECT_TRUE(session) << session.error().Text();
  return session ? std::move(*session) : nullptr;
}

// The default flag makes the sublayer persistent. Key and name both follow from n, so a second
// call with the same n collides on the key whatever its weight.
WfpSublayer Sublayer(uint8_t n, uint16_t weight, uint32_t flags = kWfpFlagPersistent) {
  WfpSublayer s;
  s.key = Key(n);
  s.name = "sublayer " + std::to_string(n);
  s.weight = weight;
  s.flags = flags;
  return s;
}

// Sets no conditions, so the filter matches every connect attempt at its layer until a test adds
// some. The weight is an explicit request; the effective weight is left to the engine. Callers
// using a dynamic session must pass flags of 0, since the persistent default is refused there.
WfpFilter Filter(uint8_t n, const WfpGuid& sublayer, uint32_t action, uint64_t weight,
                 uint32_t flags = kWfpFlagPersistent) {
  WfpFilter f;
  f.key = Key(n);
  f.name = "filter " + std::to_string(n);
  f.layer = kWfpLayerAleAuthConnectV4;
  f.sublayer = sublayer;
  f.weight = WfpWeight::Uint64(weight);
  f.action = action;
  f.flags = flags;
  return f;
}

// Reads the stored table instead of going through a session, so changes still pending in a
// transaction do not show. A failed read gives an empty dump but also records a test failure, so a
// comparison with an empty dump cannot pass unnoticed.
WfpDump Dump() {
  Result<WfpDump> dump = DumpWfp();
  EXPECT_TRUE(dump) << dump.error().Text();
  return dump ? *dump : WfpDump{};
}

// Collects the filters in pages of up to 100 until an empty page marks the end. An error on any
// page discards what was gathered so far.
Result<std::vector<WfpFilter>> EnumerateAll(WfpSession& session,
                                            std::vector<size_t>* page_sizes = nullptr) {
  Result<std::unique_ptr<WfpFilterEnum>> it = session.CreateFilterEnum(std::nullopt);
  if (!it) return it.error();
  std::vector<WfpFilter> all;
  for (;;) {
    Result<std::vector<WfpFilter>> page = (*it)->Next(100);
    if (!page) return page.error();
    // Recorded before the check for the end, so the closing empty page appears in the list as a
    // final 0.
    if (page_sizes != nullptr) page_sizes->push_back(page->size());
    if (page->empty()) return all;
    all.insert(all.end(), page->begin(), page->end());
  }
}

class WfpTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each one has its own root and the tests can reuse
  // the same small key numbers.
  machine_test::TempMachineRoot root_;
};

TEST_F(WfpTest, TransactionIsSeenByItsSessionOnlyUntilCommit) {
  auto writer = OpenSession();
  auto reader = OpenSession();
  ASSERT_TRUE(writer && reader);
  ASSERT_TRUE(writer->BeginTransaction(false));
  ASSERT_TRUE(writer->AddSublayer(Sublayer(1, 100)));
  Result<uint64_t> id = writer->AddFilter(Filter(2, Key(1), kWfpActionBlock, 7));
  ASSERT_TRUE(id);
  // The lookup runs before the commit, so it must be answered from the transaction's pending
  // objects.
  Result<WfpFilter> own = writer->GetFilterById(*id);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->key, Key(2));
  EXPECT_TRUE(reader->GetFilter(Key(2)).error().HasWinCode(kFwpFilterNotFound));
  EXPECT_EQ(Dump(), WfpDump{});

  ASSERT_TRUE(writer->CommitTransaction());
  Result<WfpFilter> seen = reader->GetFilter(Key(2));
  ASSERT_TRUE(seen);
  // The id handed out inside the transaction must survive the commit, as callers may already have
  // kept it.
  EXPECT_EQ(seen->id, *id);
  EXPECT_EQ(Dump().filters.size(), 1u);

  // An aborted transaction leaves nothing behind.
  const WfpDump before = Dump();
  ASSERT_TRUE(writer->BeginTransaction(false));
  // Deleting one filter and adding another keeps the filter count at one, so only the comparison
  // of whole dumps shows whether the abort undid both.
  ASSERT_TRUE(writer->DeleteFilter(Key(2)));
  ASSERT_TRUE(writer->AddFilter(Filter(3, Key(1), kWfpActionPermit, 8)));
  ASSERT_TRUE(writer->AbortTransaction());
  EXPECT_EQ(Dump(), before);
}

// A commit, an add or a page of an enumeration that fails leaves the store as it was.
TEST_F(WfpTest, FailuresLeaveTheStoreAsItWas) {
  auto session = OpenSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->AddSublayer(Sublayer(1, 100)));
  // Five filters with keys 10 to 14 leave enough for a second page of two, even after the loop
  // below deletes one and adds one.
  for (uint8_t n = 10; n < 15; ++n) {
    ASSERT_TRUE(session->AddFilter(Filter(n, Key(1), kWfpActionBlock, n)));
  }
  const WfpDump before = Dump();

  struct Case {
    std::string_view op;
    bool enumerate;
  };
  for (const Case& c :
       {Case{kOpWfpCommit, false}, Case{kOpWfpAdd, false}, Case{kOpWfpEnumPage, true}}) {
    SCOPED_TRACE(c.op);
    // Each round starts without the previous round's rule, so only the operation named by this
    // case fails.
    ASSERT_TRUE(ClearFaultRules());
    // The enumeration fails on its second page, after the first one was handed out.
    ASSERT_TRUE(AddFaultRule(FailRule(std::string(c.op), 0x80320001, c.enumerate ? 2 : 1)));
    ASSERT_TRUE(session->BeginTransaction(false));
    // With a delete and an add both pending, a partial write would show in the final dump as a
    // missing Key(10) or an extra Key(20).
    ASSERT_TRUE(session->DeleteFilter(Key(10)));
    // The result is not asserted here because in the add case this is the call that must fail.
    Result<uint64_t> add = session->AddFilter(Filter(20, Key(1), kWfpActionPermit, 1));
    if (c.op == kOpWfpAdd) {
      ASSERT_FALSE(add);
      EXPECT_TRUE(add.error().HasWinCode(0x80320001));
      // A failed add leaves the transaction open, unlike a failed commit, so it still has to be
      // ended here before the next round can begin one.
      ASSERT_TRUE(session->AbortTransaction());
    } else if (c.enumerate) {
      ASSERT_TRUE(add);
      Result<std::unique_ptr<WfpFilterEnum>> it = session->CreateFilterEnum(std::nullopt);
      ASSERT_TRUE(it);
      ASSERT_TRUE((*it)->Next(2));
      Result<std::vector<WfpFilter>> second = (*it)->Next(2);
      ASSERT_FALSE(second);
      EXPECT_TRUE(second.error().HasWinCode(0x80320001));
      ASSERT_TRUE(session->AbortTransaction());
    } else {
      ASSERT_TRUE(add);
      Status commit = session->CommitTransaction();
      ASSERT_FALSE(commit);
      EXPECT_TRUE(commit.error().HasWinCode(0x80320001));
      // The failed commit ended the transaction.
      EXPECT_TRUE(session->AbortTransaction().error().HasWinCode(kFwpNoTxnInProgress));
    }
    EXPECT_EQ(Dump(), before);
  }
}

TEST_F(WfpTest, SecondWriterTimesOutAfterItsWait) {
  auto first = OpenSession();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->BeginTransaction(false));
  // Declared before the session that is given its address, so it is destroyed after that session.
  ManualClock clock;
  auto second = OpenSession(false, &clock);
  ASSERT_TRUE(second);
  // Written by the waiting thread and read only after join, which orders the two accesses without
  // a lock.
  Status begin;
  std::thread waiter([&] { begin = second->BeginTransaction(false); });
  // Time may only move once the waiter has set its timer. Advancing earlier could leave the timer
  // armed after the jump, with nothing left to fire it, and join would never return.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::milliseconds(3000));
  waiter.join();
  ASSERT_FALSE(begin);
  EXPECT_TRUE(begin.error().HasWinCode(kFwpTimeout)) << begin.error().Text();
  // A read-only transaction does not wait for the writer, and the writer's end frees the engine.
  ASSERT_TRUE(second->BeginTransaction(true));
  ASSERT_TRUE(second->AbortTransaction());
  ASSERT_TRUE(first->CommitTransaction());
  // Succeeds only if the first session's commit released the writer's place and the earlier
  // time-out left the second session usable.
  ASSERT_TRUE(second->BeginTransaction(false));
  ASSERT_TRUE(second->CommitTransaction());
}

TEST_F(WfpTest, EnumerationPagesAndReportsRequestedAndEffectiveWeight) {
  auto session = OpenSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->BeginTransaction(false));
  ASSERT_TRUE(session->AddSublayer(Sublayer(1, 100)));
  // 237 filters fill two pages of 100 and one of 37, which covers both full and partial pages. One
  // transaction around them makes this a single commit.
  for (int n = 0; n < 237; ++n) {
    WfpFilter f = Filter(0, Key(1), kWfpActionBlock, 200);
    f.key = WfpGuid{};  // the engine makes one
    ASSERT_TRUE(session->AddFilter(f));
  }
  ASSERT_TRUE(session->CommitTransaction());
  std::vector<size_t> pages;
  Result<std::vector<WfpFilter>> all = EnumerateAll(*session, &pages);
  ASSERT_TRUE(all);
  EXPECT_EQ(pages, (std::vector<size_t>{100, 100, 37, 0}));

  const WfpGuid key = (*all)[5].key;
  // The value 9 differs from the requested 200, so the checks below can tell which of the two
  // weights each field reports.
  ASSERT_TRUE(wfp_test::SetWfpEffectiveWeight(key, 9));
  Result<WfpFilter> filter = session->GetFilter(key);
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->weight, WfpWeight::Uint64(200));
  EXPECT_EQ(filter->effective_weight, 9u);

  // A template narrows to a provider's filters in one layer.
  WfpProvider provider;
  provider.key = Key(50);
  provider.flags = kWfpFlagPersistent;
  ASSERT_TRUE(session->AddProvider(provider));
  WfpFilter owned = Filter(51, Key(1), kWfpActionPermit, 1);
  owned.provider = Key(50);
  ASSERT_TRUE(session->AddFilter(owned));
  // Shares the provider with the filter above and differs in layer, so only the layer half of the
  // template excludes it. The 237 earlier filters name no provider, so the provider half excludes
  // those.
  WfpFilter other_layer = owned;
  other_layer.key = Key(52);
  other_layer.layer = kWfpLayerAleAuthConnectV6;
  ASSERT_TRUE(session->AddFilter(other_layer));
  Result<std::unique_ptr<WfpFilterEnum>> it =
      session->CreateFilterEnum(WfpFilterTemplate{Key(50), kWfpLayerAleAuthConnectV4});
  ASSERT_TRUE(it);
  Result<std::vector<WfpFilter>> page = (*it)->Next(100);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].key, Key(51));
}

TEST_F(WfpTest, ObjectRulesGiveTheEngineCodes) {
  auto session = OpenSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->AddSublayer(Sublayer(1, 100)));
  ASSERT_TRUE(session->AddFilter(Filter(2, Key(1), kWfpActionBlock, 1)));
  // The weight differs from the stored sublayer's, yet the add is refused: the key alone decides
  // what counts as a duplicate.
  EXPECT_TRUE(session->AddSublayer(Sublayer(1, 5)).error().HasWinCode(kFwpAlreadyExists));
  EXPECT_TRUE(session->AddFilter(Filter(3, Key(9), kWfpActionBlock, 1))
                  .error()
                  .HasWinCode(kFwpSublayerNotFound));
  // Filter 2 still refers to this sublayer, and a sublayer cannot be deleted while a filter uses
  // it.
  EXPECT_TRUE(session->DeleteSublayer(Key(1)).error().HasWinCode(kFwpInUse));
  EXPECT_TRUE(session->DeleteFilterById(999).error().HasWinCode(kFwpFilterNotFound));
  // The adds above ran without an explicit transaction and left none open, so there is nothing to
  // commit.
  EXPECT_TRUE(session->CommitTransaction().error().HasWinCode(kFwpNoTxnInProgress));

  // A dynamic session's objects go with it and it may not add persistent ones.
  auto dynamic = OpenSession(true);
  ASSERT_TRUE(dynamic);
  EXPECT_TRUE(dynamic->AddFilter(Filter(4, Key(1), kWfpActionBlock, 1))
                  .error()
                  .HasWinCode(kFwpDynamicSessionInProgress));
  // The same filter is accepted once its flags are 0. It then counts beside the persistent filter
  // 2 until the session closes, which takes the count from 2 back to 1.
  ASSERT_TRUE(dynamic->AddFilter(Filter(4, Key(1), kWfpActionBlock, 1, 0)));
  EXPECT_EQ(Dump().filters.size(), 2u);
  ASSERT_TRUE(dynamic->Close());
  EXPECT_EQ(Dump().filters.size(), 1u);

  // Every call on a closed session fails the same way.
  ASSERT_TRUE(session->Close());
  EXPECT_TRUE(session->BeginTransaction(false).error().Is(kWfpSessionClosed));
  EXPECT_TRUE(session->ListSublayers().error().Is(kWfpSessionClosed));
  EXPECT_TRUE(session->CreateFilterEnum(std::nullopt).error().Is(kWfpSessionClosed));
}

WfpCondition Loopback(WfpMatch match) {
  WfpCondition c;
  c.field = WfpField::kFlags;
  c.match = match;
  c.value = kWfpConditionFlagIsLoopback;
  return c;
}

TEST_F(WfpTest, ClassifierWalksSublayersByWeight) {
  auto session = OpenSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->AddSublayer(Sublayer(1, 65535)));   // foreign, heaviest
  ASSERT_TRUE(session->AddSublayer(Sublayer(2, 0x1000)));  // the guard's
  // The guard: block everything, permit loopback.
  ASSERT_TRUE(session->AddFilter(
      Filter(10, Key(2), kWfpActionBlock, 1, kWfpFlagPersistent | kWfpFlagClearActionRight)));
  // Weight 2 beats the block's weight 1 within the same sublayer, so a loopback attempt gets this
  // permit while any other attempt falls to the block.
  WfpFilter loopback = Filter(11, Key(2), kWfpActionPermit, 2);
  loopback.conditions = {Loopback(WfpMatch::kFlagsAllSet)};
  ASSERT_TRUE(session->AddFilter(loopback));

  wfp_test::WfpConnectAttempt out;
  ASSERT_TRUE(netaddr::Address::Parse("203.0.113.9"));
  out.remote = *netaddr::Address::Parse("203.0.113.9");
  out.remote_port = 443;
  out.app_path = "/usr/bin/anything";
  wfp_test::WfpConnectAttempt local = out;
  local.loopback = true;

  struct Case {
    std::string name;
    std::optional<WfpFilter> foreign;
    bool out_permitted;
    uint8_t out_decider;
  };
  WfpFilter hard_permit =
      Filter(20, Key(1), kWfpActionPermit, 5, kWfpFlagPersistent | kWfpFlagClearActionRight);
  WfpFilter soft_permit = Filter(20, Key(1), kWfpActionPermit, 5);
  WfpFilter foreign_block = Filter(20, Key(1), kWfpActionBlock, 5);
  // Copies the hard permit, which would win if it matched. The expected decider, filter 10,
  // therefore shows that the app condition alone kept it out.
  WfpFilter other_app = hard_permit;
  WfpCondition app;
  app.field = WfpField::kAppId;
  app.blob = *WfpAppIdFromFileName("/opt/other/app");
  other_app.conditions = {app};
  const std::vector<Case> cases = {
      {"guard alone", std::nullopt, false, 10},
      {"foreign hard permit wins", hard_permit, true, 20},
      {"foreign soft permit is overridden", soft_permit, false, 10},
      {"foreign block decides first", foreign_block, false, 20},
      {"a condition on another app does not match", other_app, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse Key(20) and a duplicate key is refused, so the previous case's filter has to
    // go before the next is added.
    IgnoreError(session->DeleteFilter(Key(20)));  // absent in the first case
    if (c.foreign) {
      ASSERT_TRUE(session->AddFilter(*c.foreign));
    }
    Result<wfp_test::WfpVerdict> verdict = wfp_test::ClassifyWfp(out);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->permitted, c.out_permitted);
    ASSERT_TRUE(verdict->deciding);
    EXPECT_EQ(verdict->deciding->key, Key(c.out_decider));
  }

  // Loopback is permitted by the guard's own permit (once the foreign filter is gone).
  ASSERT_TRUE(session->DeleteFilter(Key(20)));
  Result<wfp_test::WfpVerdict> verdict = wfp_test::ClassifyWfp(local);
  ASSERT_TRUE(verdict && verdict->deciding);
  EXPECT_TRUE(verdict->permitted);
  EXPECT_EQ(verdict->deciding->key, Key(11));

  // ALL_SET of two bits needs both; ANY_SET needs one.
  WfpCondition both = Loopback(WfpMatch::kFlagsAllSet);
  // The attempt supplies only the loopback bit, so the second bit is missing and ALL_SET fails.
  // The permit drops out and the guard's block decides.
  both.value |= 0x2;
  ASSERT_TRUE(session->DeleteFilter(Key(11)));
  loopback.conditions = {both};
  ASSERT_TRUE(session->AddFilter(loopback));
  verdict = wfp_test::ClassifyWfp(local);
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(verdict->permitted);
  ASSERT_TRUE(session->DeleteFilter(Key(11)));
  // The same two-bit value now matches, because the loopback bit alone makes the masked result
  // non-zero.
  both.match = WfpMatch::kFlagsAnySet;
  loopback.conditions = {both};
  ASSERT_TRUE(session->AddFilter(loopback));
  verdict = wfp_test::ClassifyWfp(local);
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->permitted);
}

}  // namespace
}  // namespace vantora::platform
