/*
 * Checks the request line format without any files, then the relay table inside a temporary
 * machine root. The table tests go through Publish, Withdraw and Find, or write damaged JSON
 * directly and expect an error instead of an empty answer.
 */
#include "client/runtime/platform/iphelper/tunnel_relays.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::platform::tunnel_relay {
namespace {

TEST(TunnelRelayRequestTest, LinesRoundTripAndOddOnesAreRefused) {
  for (const Destination& d : {Destination{Transport::kTcp, "198.18.0.1", 443},
                               Destination{Transport::kUdp, "10.0.0.53", 53}}) {
    std::string line = FormatRequest(d);
    ASSERT_TRUE(line.ends_with('\n'));
    EXPECT_LE(line.size(), kMaxRequestLine);
    // ParseRequest takes the line without its line feed, so the one FormatRequest added is removed
    // first.
    line.pop_back();
    Result<Destination> back = ParseRequest(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(*back, d);
  }
  // Near misses of the one accepted spelling: no port, unknown or upper-case transport, IPv6,
  // ports 0 and 65536, leading zeros, stray spaces, a host name and an empty line.
  for (std::string_view bad :
       {"tcp 198.18.0.1", "icmp 198.18.0.1:1", "tcp ::1:53", "tcp [::1]:53", "tcp 198.18.0.1:0",
        "tcp 198.18.0.1:65536", "tcp 198.18.0.1:053", "tcp 198.018.0.1:53", "TCP 198.18.0.1:53",
        "tcp 198.18.0.1:53 ", "tcp  198.18.0.1:53", "tcp example.org:443", ""}) {
    Result<Destination> d = ParseRequest(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().WinCode(), win::kErrorInvalidParameter) << bad;
  }
}

TEST(TunnelRelayTableTest, PublishReplacesAndWithdrawOnlyRemovesItsOwnRow) {
  machine_test::TempMachineRoot root;
  const Context ctx = Context::Background();
  ASSERT_TRUE(Publish(ctx, 5, 40001));
  ASSERT_TRUE(Publish(ctx, 6, 40002));
  EXPECT_EQ(*Find(5), 40001);
  ASSERT_TRUE(Publish(ctx, 5, 40003));
  EXPECT_EQ(*Find(5), 40003);
  // A relay that was replaced does not take its successor's row away when it stops.
  ASSERT_TRUE(Withdraw(ctx, 5, 40001));
  EXPECT_EQ(*Find(5), 40003);
  ASSERT_TRUE(Withdraw(ctx, 5, 40003));
  EXPECT_EQ(*Find(5), std::nullopt);
  EXPECT_EQ(*Find(6), 40002);
  EXPECT_EQ(*Find(7), std::nullopt);
}

TEST(TunnelRelayTableTest, TablesNotInTheStoredFormAreRefused) {
  machine_test::TempMachineRoot root;
  // In turn: rows that are not an array, a port out of range, a port stored as text, and a top
  // level that is not an object.
  for (std::string_view table : {R"({"relays": {}})", R"({"relays": [{"index": 5, "port": 0}]})",
                                 R"({"relays": [{"index": 5, "port": "80"}]})", R"([1])"}) {
    ASSERT_TRUE(WriteMachineFile(MachinePath("net/tunnels.json"), table));
    Result<std::optional<int>> found = Find(5);
    ASSERT_FALSE(found) << table;
    EXPECT_EQ(found.error().WinCode(), win::kErrorInvalidData) << table;
  }
  // The last table, [1], is still in place, so Publish has to refuse it rather than overwrite it.
  EXPECT_FALSE(Publish(Context::Background(), 5, 40001));
}

}  // namespace
}  // namespace vantora::platform::tunnel_relay
