/*
 * Tests the frame rules byte by byte, then runs the parent's and child's sequences against each
 * other over connected socket pairs. The frame tests build a valid frame, change one thing and
 * expect a refusal. The handoff tests put the other side on a second thread, because each end
 * blocks until its partner's next frame arrives. Failure cases also look at how often the
 * connection was closed, since an exchange or abandon must close it exactly once.
 */
#include "client/runtime/protected/launch_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/protected/errors.h"
#include "testing/protected/socket_stream.h"

namespace vantora::protecteddeploy {
namespace {

using testing::Alive;
using testing::Live;
using testing::SocketStream;
using testing::SocketStreamPair;

const std::string kEpoch = "0123456789abcdef0123456789abcdef";

Bytes32 Filled(uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

// The refused texts are one with upper-case digits, one of 31 and one of 33 characters, all zeros,
// 32 characters that are not hexadecimal, and the empty text.
TEST(LaunchEpoch, OnlyLowerCaseHexOfSixteenNonZeroBytes) {
  EXPECT_TRUE(ProtectedLaunchEpoch(kEpoch));
  for (std::string bad :
       {std::string("0123456789ABCDEF0123456789abcdef"), kEpoch.substr(1), kEpoch + "0",
        std::string(32, '0'), std::string(32, 'g'), std::string()}) {
    EXPECT_FALSE(ProtectedLaunchEpoch(bad)) << bad;
  }
}

TEST(LaunchFrame, AnySingleByteChangeOfAnAuthenticatedFrameFails) {
  const Bytes32 token = Filled(7), nonce = Filled(9);
  for (uint8_t kind : {kChildIdentity, kParentAccept, kChildConfirm, kStopRequest, kStopAnswer}) {
    const LaunchFrame frame = ProtectedLaunchFrame(kind, token, nonce, kEpoch);
    // The empty expected epoch makes the validator report the one in the frame, as the parent does
    // for frame 2.
    Result<std::string> found = ValidateProtectedLaunchFrame(frame, kind, token, nonce, "");
    ASSERT_TRUE(found) << int(kind);
    EXPECT_EQ(*found, kEpoch);
    EXPECT_TRUE(ValidateProtectedLaunchFrame(frame, kind, token, nonce, kEpoch));
    for (size_t i = 0; i < frame.size(); ++i) {
      LaunchFrame flipped = frame;
      // Flips in bytes 0 to 7 fail the header test and later ones fail the full comparison. A
      // flipped epoch byte still gives a valid epoch, but the MAC computed for it no longer
      // matches.
      flipped[i] ^= 0x01;
      EXPECT_FALSE(ValidateProtectedLaunchFrame(flipped, kind, token, nonce, ""))
          << int(kind) << " byte " << i;
    }
    // Another kind, token, nonce or expected epoch fails too.
    EXPECT_FALSE(ValidateProtectedLaunchFrame(frame, kind + 1, token, nonce, ""));
    EXPECT_FALSE(ValidateProtectedLaunchFrame(frame, kind, Filled(8), nonce, ""));
    EXPECT_FALSE(ValidateProtectedLaunchFrame(frame, kind, token, Filled(8), ""));
    // This epoch is valid in itself and differs from kEpoch in its first digit, so only the
    // comparison with the expected epoch refuses it.
    EXPECT_FALSE(ValidateProtectedLaunchFrame(frame, kind, token, nonce,
                                              "1123456789abcdef0123456789abcdef"));
  }
}

TEST(LaunchFrame, OfferCarriesTokenAndNonceAndNothingAfter) {
  const Bytes32 token = Filled(7), nonce = Filled(9);
  // An epoch is passed on purpose: the builder must drop it for an offer, or the validation below
  // would find its field set.
  const LaunchFrame offer = ProtectedLaunchFrame(kLaunchOffer, token, nonce, kEpoch);
  // Zero token and nonce arguments are what the child passes, as it knows neither before the offer
  // arrives.
  Result<std::string> found = ValidateProtectedLaunchFrame(offer, kLaunchOffer, {}, {}, "");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "");
  struct Row {
    const char* name;
    size_t at;
    size_t n;
    uint8_t value;
  };
  // Each row writes `n` bytes of `value` at offset `at` of a good offer. Offset 119 is the frame's
  // last byte, which shows that the zero rule reaches to the end.
  for (const Row& row : {Row{"epoch field set", 72, 1, 1}, Row{"mac field set", 119, 1, 1},
                         Row{"zero token", 8, 32, 0}, Row{"zero nonce", 40, 32, 0},
                         Row{"reserved byte", 6, 1, 1}, Row{"version 2", 4, 1, 2}}) {
    LaunchFrame bad = offer;
    std::fill_n(bad.begin() + row.at, row.n, row.value);
    EXPECT_FALSE(ValidateProtectedLaunchFrame(bad, kLaunchOffer, {}, {}, "")) << row.name;
  }
}

// The parent's and the child's sequences over a real connected socket pair.
class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(parent_end_, child_end_) = SocketStreamPair(); }
  std::shared_ptr<SocketStream> parent_end_;
  std::shared_ptr<SocketStream> child_end_;
};

TEST_F(HandoffTest, HandoffReturnsTheChildsEpochToBothCallbacks) {
  std::string captured_token, captured_epoch, prepared_token;
  auto parent = ProtectedParentHandoff::Prepare(
      parent_end_, Alive, [&](const Context&, std::string_view token, std::string_view epoch) {
        captured_token = token;
        captured_epoch = epoch;
        return OkStatus();
      });
  ASSERT_TRUE(parent);
  auto child = ProtectedChildHandoff::Make(child_end_, Alive);
  ASSERT_TRUE(child);
  ScopedContext live = Live();
  int proofs = 0;
  Status child_result;
  // The child needs its own thread: it waits for the offer while the parent, on this one, waits
  // for the identity.
  std::thread child_thread([&] {
    child_result = (*child)->Exchange(
        live.ctx,
        [&](const Context&, std::string_view token) -> Result<std::string> {
          prepared_token = token;
          return kEpoch;
        },
        [&](const Context&, std::string_view token, std::string_view epoch) {
          ++proofs;
          return token == prepared_token && epoch == kEpoch ? OkStatus() : Status(Error("x"));
        });
  });
  Result<std::string> epoch = (*parent)->Exchange(live.ctx);
  // The join comes before the checks because the child thread writes `child_result`, `proofs` and
  // `prepared_token` without a lock.
  child_thread.join();
  ASSERT_TRUE(epoch);
  EXPECT_EQ(*epoch, kEpoch);
  EXPECT_TRUE(child_result);
  // One proof before frame 2 and one after frame 3.
  EXPECT_EQ(proofs, 2);
  EXPECT_EQ(captured_epoch, kEpoch);
  EXPECT_EQ(captured_token, crypto::HexEncode((*parent)->token()));
  EXPECT_EQ(prepared_token, captured_token);
  EXPECT_TRUE((*parent)->channel().Confirmed());
  // One exchange per channel; abandoning afterwards only confirms the close.
  EXPECT_FALSE((*parent)->Exchange(live.ctx));
  EXPECT_TRUE((*parent)->Abandon(live.ctx));
  // The exchange closed the connection, and neither the refused second exchange nor the abandon
  // closed it again.
  EXPECT_EQ(parent_end_->closes(), 1);
}

// A child that plays its part by hand and then misbehaves after frame 4.
TEST_F(HandoffTest, AByteAfterTheLastFrameFailsTheParent) {
  auto parent = ProtectedParentHandoff::Prepare(
      parent_end_, Alive,
      [](const Context&, std::string_view, std::string_view) { return OkStatus(); });
  ASSERT_TRUE(parent);
  ScopedContext live = Live();
  std::thread child([&] {
    LaunchFrame offer{};
    size_t got = 0;
    while (got < offer.size()) got += *child_end_->Read(std::span<uint8_t>(offer).subspan(got));
    Bytes32 token{}, nonce{};
    // The offer carries the token at bytes 8 to 39 and the nonce at 40 to 71; the frames built
    // below need both to pass the parent's validation.
    std::copy_n(offer.begin() + 8, 32, token.begin());
    std::copy_n(offer.begin() + 40, 32, nonce.begin());
    IgnoreError(child_end_->Write(ProtectedLaunchFrame(kChildIdentity, token, nonce, kEpoch)));
    LaunchFrame accept{};
    got = 0;
    while (got < accept.size()) got += *child_end_->Read(std::span<uint8_t>(accept).subspan(got));
    LaunchFrame confirm = ProtectedLaunchFrame(kChildConfirm, token, nonce, kEpoch);
    std::vector<uint8_t> tail(confirm.begin(), confirm.end());
    // Frame 4 itself is valid. The extra byte makes 121, so the parent reads 120 for the frame and
    // then gets one more byte where ExpectEnd wants the end of the stream.
    tail.push_back(0);
    IgnoreError(child_end_->Write(tail));
    IgnoreError(child_end_->Close());
  });
  Result<std::string> epoch = (*parent)->Exchange(live.ctx);
  child.join();
  // The parent has already validated the epoch and run its capture by then, yet must not return
  // it.
  ASSERT_FALSE(epoch);
  EXPECT_EQ(epoch.error().Text(), "protected_launch_handoff_unconfirmed");
  EXPECT_EQ(parent_end_->closes(), 1);
}

// The context rule refuses the exchange and still closes the connection: the other end reads the
// end of the stream.
TEST_F(HandoffTest, AContextBeyondNinetySecondsOrWithoutDeadlineIsRefusedAndCloses) {
  // The test never advances this clock, so the remaining time stays at 91 s, one second over the
  // limit. The second context has no deadline.
  ManualClock clock;
  ScopedContext far = WithTimeout(Context::Background(clock), std::chrono::seconds(91));
  Context none = Context::Background();
  for (const Context* ctx : {&far.ctx, &none}) {
    std::tie(parent_end_, child_end_) = SocketStreamPair();
    auto parent = ProtectedParentHandoff::Prepare(
        parent_end_, Alive,
        [](const Context&, std::string_view, std::string_view) { return OkStatus(); });
    ASSERT_TRUE(parent);
    EXPECT_FALSE((*parent)->Exchange(*ctx));
    EXPECT_EQ(parent_end_->closes(), 1);
    std::array<uint8_t, 1> byte{};
    Result<size_t> n = child_end_->Read(byte);
    ASSERT_TRUE(n);
    // A count of 0 shows two things: the parent closed its end, and it wrote no part of the offer
    // beforehand, which would have been read first.
    EXPECT_EQ(*n, 0u);
  }
}

TEST_F(HandoffTest, PeerFailureCancellationAndACloseFailureAllFail) {
  auto capture = [](const Context&, std::string_view, std::string_view) { return OkStatus(); };
  // A peer check that fails stops the exchange before anything is written.
  auto refused = ProtectedParentHandoff::Prepare(
      parent_end_, [](const Context&) { return Status(Error("peer changed")); }, capture);
  ASSERT_TRUE(refused);
  ScopedContext live = Live();
  EXPECT_FALSE((*refused)->Exchange(live.ctx));

  // Cancelling the context unblocks a parent waiting for a child that never answers.
  std::tie(parent_end_, child_end_) = SocketStreamPair();
  auto waiting = ProtectedParentHandoff::Prepare(parent_end_, Alive, capture);
  ScopedContext cancellable = Live();
  std::thread canceller([&] {
    // Reading the whole offer first makes sure that the parent has sent its 120 bytes before the
    // context is cancelled. Nobody answers, so the parent's read is left to be ended by the
    // cancellation.
    LaunchFrame offer{};
    size_t got = 0;
    while (got < offer.size()) got += *child_end_->Read(std::span<uint8_t>(offer).subspan(got));
    cancellable.cancel.Cancel();
  });
  EXPECT_FALSE((*waiting)->Exchange(cancellable.ctx));
  canceller.join();

  // A close the connection refuses is remembered and fails the abandon too.
  std::tie(parent_end_, child_end_) = SocketStreamPair();
  parent_end_->FailClose();
  auto closing = ProtectedParentHandoff::Prepare(parent_end_, Alive, capture);
  // The first abandon calls Close and fails. The second fails from the remembered attempt, which
  // is why the count below stays at 1 and the channel does not report itself closed.
  EXPECT_FALSE((*closing)->Abandon(live.ctx));
  EXPECT_FALSE((*closing)->Abandon(live.ctx));
  EXPECT_FALSE((*closing)->channel().Closed());
  EXPECT_EQ(parent_end_->closes(), 1);
}

TEST(HandoffPreparation, RefusesMissingParts) {
  auto [a, b] = SocketStreamPair();
  auto capture = [](const Context&, std::string_view, std::string_view) { return OkStatus(); };
  EXPECT_FALSE(ProtectedParentHandoff::Prepare(nullptr, Alive, capture));
  EXPECT_FALSE(ProtectedParentHandoff::Prepare(a, nullptr, capture));
  EXPECT_FALSE(ProtectedParentHandoff::Prepare(a, Alive, nullptr));
  EXPECT_FALSE(ProtectedChildHandoff::Make(b, nullptr));
  // Both can share one connection because Prepare only draws the token and nonce and sends
  // nothing. Equal tokens would mean that the 32 random bytes had repeated.
  auto one = ProtectedParentHandoff::Prepare(a, Alive, capture);
  auto two = ProtectedParentHandoff::Prepare(a, Alive, capture);
  EXPECT_NE((*one)->token(), (*two)->token());
}

}  // namespace
}  // namespace vantora::protecteddeploy
