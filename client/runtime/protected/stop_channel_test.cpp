/*
 * Checks the stop channel without a real pipe: the name derivation, the one-way states of the
 * binding, and both halves of the exchange over a connected pair of socket streams. PeerAlive
 * accepts every peer, so the outcomes depend on the frames and on how the streams close. In the
 * full exchange the child half runs on a thread, since each side waits for the other; the refusal
 * tests of the child half queue the parent's bytes beforehand and need no thread.
 */
#include "client/runtime/protected/stop_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "testing/protected/socket_stream.h"

namespace vantora::protecteddeploy {
namespace {

using testing::SocketStream;
using testing::SocketStreamPair;

const std::string kBoundEpoch = "00000000000000000000000000000a11";
// 64 hex digits, which decode to 32 bytes of 0xbb.
const std::string kBoundToken(64, 'b');

Status PeerAlive(const Context&) { return OkStatus(); }

Bytes32 TokenBytes() { return *NonZeroHex32(kBoundToken); }

TEST(StopPipeName, DerivedFromTheLaunchPipeNameAndValid) {
  const std::string launch = std::string(kLaunchPipePrefix) + std::string(64, 'c');
  Result<std::string> name = WindowsV1StopPipeName(launch);
  ASSERT_TRUE(name);
  // Both ends compute it independently from the name they share.
  const std::string hashed =
      crypto::HexEncode(crypto::Sha256(std::string("Vantora private stop v1", 24) + launch));
  // The length 24 above takes in the literal's terminating zero, so 23 characters and one zero
  // byte are hashed ahead of the name.
  EXPECT_EQ(*name, std::string(kLaunchPipePrefix) + hashed);
  EXPECT_TRUE(ValidProtectedPipeName(*name));
  const std::string fixture = std::string(kFixturePipePrefix) + std::string(64, 'c');
  ASSERT_TRUE(WindowsV1StopPipeName(fixture));
  // The same 64 digits under another prefix give another name, since the prefix is hashed too.
  EXPECT_NE(*WindowsV1StopPipeName(fixture), *name);
  // Uppercase digits, all zeros, and 62 digits instead of 64 are among the refused names.
  for (std::string bad : {std::string(kLaunchPipePrefix) + std::string(64, 'C'),
                          std::string(kLaunchPipePrefix) + std::string(64, '0'),
                          std::string(kLaunchPipePrefix) + std::string(62, 'c'), std::string()}) {
    EXPECT_EQ(WindowsV1StopPipeName(bad).error().Text(), "protected_service_stop_unconfirmed");
  }
}

TEST(StopBinding, BindsOnceAndAnyRefusalIsFinal) {
  Context ctx = Context::Background();
  WindowsV1StopBinding binding;
  EXPECT_FALSE(binding.Take().ready);
  ASSERT_TRUE(binding.Bind(ctx, kBoundToken, kBoundEpoch));
  EXPECT_TRUE(binding.Bind(ctx, kBoundToken, kBoundEpoch));
  WindowsV1StopBinding::Snapshot s = binding.Take();
  EXPECT_TRUE(s.ready);
  EXPECT_EQ(s.epoch, kBoundEpoch);
  EXPECT_EQ(s.token, TokenBytes());
  // Another epoch spoils the binding for good.
  EXPECT_FALSE(binding.Bind(ctx, kBoundToken, "00000000000000000000000000000b22"));
  EXPECT_FALSE(binding.Take().ready);
  // Even the pair that was accepted at first is refused now.
  EXPECT_FALSE(binding.Bind(ctx, kBoundToken, kBoundEpoch));

  WindowsV1StopBinding cleared;
  ASSERT_TRUE(cleared.Bind(ctx, kBoundToken, kBoundEpoch));
  cleared.Clear();
  EXPECT_FALSE(cleared.Take().ready);
  EXPECT_FALSE(cleared.Bind(ctx, kBoundToken, kBoundEpoch));

  // An uppercase token, a zero token and a zero epoch. Each is the first call on a new binding,
  // and the valid pair that follows must still fail.
  for (auto [token, epoch] :
       {std::pair{std::string(64, 'B'), kBoundEpoch}, std::pair{std::string(64, '0'), kBoundEpoch},
        std::pair{kBoundToken, std::string(32, '0')}}) {
    WindowsV1StopBinding refused;
    EXPECT_FALSE(refused.Bind(ctx, token, epoch));
    EXPECT_FALSE(refused.Bind(ctx, kBoundToken, kBoundEpoch));
  }
}

TEST(StopExchange, ARequestIsAcknowledgedAndThenCarriedOut) {
  auto [parent, child] = SocketStreamPair();
  ScopedContext live = WithTimeout(Context::Background(), std::chrono::seconds(30));
  bool stopped = false;
  Status received;
  // The thread keeps its own copy of the stream pointer. `received` and `stopped` are read only
  // after the join, so they need no lock.
  std::thread child_thread([&, child = child] {
    received = ReceiveWindowsV1Stop(live.ctx, child, PeerAlive, TokenBytes(), kBoundEpoch,
                                    [&] { stopped = true; });
  });
  Status sent = RequestWindowsV1Stop(live.ctx, parent, PeerAlive, TokenBytes(), kBoundEpoch);
  child_thread.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(received);
  EXPECT_TRUE(stopped);
}

TEST(StopExchange, AWrongKeyOrAZeroNonceIsRefusedAndNothingStops) {
  ScopedContext live = WithTimeout(Context::Background(), std::chrono::seconds(30));
  struct Row {
    const char* name;
    Bytes32 nonce;
    Bytes32 key;
  };
  Bytes32 other = TokenBytes();
  // One bit differs: the first byte becomes 0xba instead of 0xbb.
  other[0] ^= 1;
  Bytes32 nonce{};
  nonce.fill(5);
  // The first row uses the right key, so only its zero nonce can cause the refusal; the second has
  // a good nonce and only the key is wrong.
  for (const Row& row :
       {Row{"zero nonce", Bytes32{}, TokenBytes()}, Row{"other key", nonce, other}}) {
    auto [parent, child] = SocketStreamPair();
    IgnoreError(parent->Write(ProtectedLaunchFrame(kStopRequest, row.key, row.nonce, kBoundEpoch)));
    bool stopped = false;
    Status received = ReceiveWindowsV1Stop(live.ctx, child, PeerAlive, TokenBytes(), kBoundEpoch,
                                           [&] { stopped = true; });
    EXPECT_EQ(received.error().Text(), "protected_service_stop_unconfirmed") << row.name;
    EXPECT_FALSE(stopped) << row.name;
  }
}

// The parent sends a byte after the acknowledgement instead of closing: the child's exchange
// fails and its stop function is not called.
TEST(StopExchange, AByteInsteadOfTheCloseKeepsTheChildRunning) {
  auto [parent, child] = SocketStreamPair();
  ScopedContext live = WithTimeout(Context::Background(), std::chrono::seconds(30));
  Bytes32 nonce{};
  nonce.fill(5);
  IgnoreError(parent->Write(ProtectedLaunchFrame(kStopRequest, TokenBytes(), nonce, kBoundEpoch)));
  std::array<uint8_t, 1> extra = {0};
  // Already queued behind the request when the child starts. The child reads the frame, answers,
  // and then finds this byte where the end of the stream should be.
  IgnoreError(parent->Write(extra));
  bool stopped = false;
  Status received = ReceiveWindowsV1Stop(live.ctx, child, PeerAlive, TokenBytes(), kBoundEpoch,
                                         [&] { stopped = true; });
  EXPECT_FALSE(received);
  EXPECT_FALSE(stopped);
}

// A channel whose close failed is a retained failure, not a plain refusal.
TEST(StopExchange, AFailedCloseIsARetainedFailure) {
  auto [parent, child] = SocketStreamPair();
  parent->FailClose();
  ScopedContext live = WithTimeout(Context::Background(), std::chrono::seconds(30));
  // With the other end closed the exchange cannot succeed, and the armed close failure then keeps
  // the parent's channel from counting as closed.
  IgnoreError(child->Close());
  Status sent = RequestWindowsV1Stop(live.ctx, parent, PeerAlive, TokenBytes(), kBoundEpoch);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "protected_stop_channel_retirement_unconfirmed");
  // The plain stop error stays reachable beneath the retained text, so code that matches on it
  // keeps working.
  EXPECT_TRUE(sent.error().Is("protected_service_stop_unconfirmed"));
}

}  // namespace
}  // namespace vantora::protecteddeploy
