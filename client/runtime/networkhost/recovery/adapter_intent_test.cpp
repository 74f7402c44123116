/*
 * Exercises the adapter intent journal on real files in a temporary folder, following an intent
 * from creation through binding to removal. The tests compare the exact bytes on disk as well as
 * the returned values, because a refused operation must leave the file as it was. They also tell
 * the error kinds apart: invalid input, a stale expectation, the system's already-exists error and
 * the decoder's own errors.
 */
#include "client/runtime/networkhost/recovery/adapter_intent.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/recovery/test_support.h"

namespace vantora::networkhost::recovery {
namespace {

using fs::TestTempDir;
using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryStale;

constexpr std::string_view kName = "VNL0123456789";

class AdapterIntentTest : public ::testing::Test {
 protected:
  std::filesystem::path RoutePath() const { return dir_ / "network.recovery.json"; }
  // Written out in full instead of calling AdapterIntentPath, so a change to the suffix shows up
  // as a failure.
  std::filesystem::path IntentPath() const { return dir_ / "network.recovery.json.adapter.json"; }
  std::string Bytes() const { return TestTempDir::Read(IntentPath()); }
  // A row that can be bound to an intent named kName; the checkpoint test spoils one field at a
  // time in copies of it.
  inventory::InterfaceSnapshot GoodRow() const {
    inventory::InterfaceSnapshot row =
        inventory::testing::Iface(12, std::string(testing::kTunnelID));
    row.Alias = std::string(kName);
    return row;
  }

  TestTempDir dir_;
};

TEST_F(AdapterIntentTest, BeginOnceThenTheLinkErrorAndTheFirstFileStays) {
  auto first = beginAdapterIntent(RoutePath(), kName);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->schema, 1);
  EXPECT_EQ(Bytes(), R"({"schema":1,"id":")" + first->id + R"(","name":"VNL0123456789"})");
  const std::string before = Bytes();
  // The second name is valid too, abcdefabcd being ten lower-case hex digits, so the refusal can
  // come only from the existing file.
  auto second = beginAdapterIntent(RoutePath(), "VNLabcdefabcd");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().HasWinCode(win::kErrorAlreadyExists)) << second.error().Text();
  EXPECT_FALSE(second.error().Is(journal::ErrRecoveryPending));
  EXPECT_EQ(Bytes(), before);
  // The single name also shows that neither attempt left a temporary file behind.
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"network.recovery.json.adapter.json"});
  EXPECT_EQ(loadAdapterIntent(RoutePath()).value(), *first);
}

TEST_F(AdapterIntentTest, BeginRefusesBadNamesAndRelativePaths) {
  // In order: a digit too many in upper case, then in lower case, a digit too few, the right
  // length in upper case, another prefix, and nothing at all.
  for (std::string_view name :
       {"VNL0123456789A", "VNL0123456789a", "VNL012345678", "VNLABCDEF0123", "TAP0123456789", ""}) {
    auto refused = beginAdapterIntent(RoutePath(), name);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().Is(ErrRecoveryInvalid));
  }
  auto relative = beginAdapterIntent("network.recovery.json", kName);
  ASSERT_FALSE(relative);
  EXPECT_TRUE(relative.error().Is(ErrRecoveryInvalid));
  EXPECT_TRUE(dir_.Names().empty());
}

TEST_F(AdapterIntentTest, CheckpointBindsTheAdapterOnce) {
  const AdapterIntent begun = beginAdapterIntent(RoutePath(), kName).value();
  const std::string before = Bytes();
  inventory::InterfaceSnapshot other_alias = GoodRow();
  other_alias.Alias = "VNLffffffffff";
  inventory::InterfaceSnapshot zero_id = GoodRow();
  zero_id.ID = "00000000-0000-0000-0000-000000000000";
  inventory::InterfaceSnapshot zero_index = GoodRow();
  zero_index.Index = 0;
  // Each row differs from GoodRow in one field, so each refusal has a single cause: the alias, the
  // all-zero identifier or index 0.
  for (const inventory::InterfaceSnapshot& row : {other_alias, zero_id, zero_index}) {
    auto refused = checkpointAdapterIntent(Context::Background(), RoutePath(), begun, row);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrRecoveryInvalid));
    EXPECT_EQ(Bytes(), before);
  }

  auto bound = checkpointAdapterIntent(Context::Background(), RoutePath(), begun, GoodRow());
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(Bytes(), R"({"schema":2,"id":")" + begun.id +
                         R"(","name":"VNL0123456789","interfaceId":")" +
                         std::string(testing::kTunnelID) + R"(","interfaceIndex":12})");
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"network.recovery.json.adapter.json"});

  // Against the schema 2 journal: a schema 2 expectation is refused, a schema 1 one is stale.
  auto again = checkpointAdapterIntent(Context::Background(), RoutePath(), *bound, GoodRow());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrRecoveryInvalid));
  auto stale = checkpointAdapterIntent(Context::Background(), RoutePath(), begun, GoodRow());
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrRecoveryStale));
}

TEST_F(AdapterIntentTest, ClearOnlyTheExpectedIntent) {
  // A well-formed intent that was never written. It is stale both when the file is missing and
  // when the file holds another id.
  AdapterIntent nothing{1, "tx-a", std::string(kName), "", 0};
  Status none = clearAdapterIntent(RoutePath(), nothing);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrRecoveryStale));
  const AdapterIntent begun = beginAdapterIntent(RoutePath(), kName).value();
  Status other = clearAdapterIntent(RoutePath(), nothing);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrRecoveryStale));
  EXPECT_FALSE(Bytes().empty());
  ASSERT_TRUE(clearAdapterIntent(RoutePath(), begun));
  EXPECT_TRUE(dir_.Names().empty());
}

TEST_F(AdapterIntentTest, LoadJudgesTheDocument) {
  const std::string id(testing::kTunnelID);
  // The flag separates documents that decode but break a rule, or fail the strict test, from those
  // the decoder rejects for an unknown key or a wrong type. The padded document is 47 bytes of
  // JSON plus 4050 spaces, 4097 in all and one over the limit, so it fails by size although its
  // content is valid.
  struct Case {
    std::string doc;
    bool invalid;  // ErrRecoveryInvalid; otherwise the decoder's own error
  } cases[] = {
      {R"({"schema":1,"id":"tx-a","name":"VNL0123456789","interfaceId":")" + id + R"("})", true},
      {R"({"schema":2,"id":"tx-a","name":"VNL0123456789","interfaceIndex":12})", true},
      {R"({"schema":3,"id":"tx-a","name":"VNL0123456789"})", true},
      {R"({"schema":1,"id":"tx a","name":"VNL0123456789"})", true},
      {"", true},
      {R"({"schema":1,"id":"tx-a","name":"VNL0123456789"})" + std::string(4097 - 47, ' '), true},
      {R"({"schema":1,"id":"tx-a","name":"VNL0123456789","extra":true})", false},
      {R"({"schema":"1","id":"tx-a","name":"VNL0123456789"})", false},
  };
  for (const Case& c : cases) {
    TestTempDir::Write(IntentPath(), c.doc);
    auto loaded = loadAdapterIntent(RoutePath());
    ASSERT_FALSE(loaded) << c.doc.substr(0, 80);
    EXPECT_EQ(loaded.error().Is(ErrRecoveryInvalid), c.invalid) << loaded.error().Text();
    // A load that fails must not repair, truncate or delete the document it rejected.
    EXPECT_EQ(Bytes(), c.doc);
  }
}

}  // namespace
}  // namespace vantora::networkhost::recovery
