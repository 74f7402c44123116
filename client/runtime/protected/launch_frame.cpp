/*
 * Builds and checks the 120-byte launch frames and runs the four-frame handoff that carries them
 * over one connection. The parent puts its token in frame 1; each later frame proves knowledge of
 * that token with a MAC over its first 88 bytes. Both sides pass their sequence as a body to the
 * channel's Exchange, which sets the deadline, runs the body, closes the connection and only then
 * confirms. The body calls back into Write, Read and Check while the channel's mutex is held, so
 * those take no lock, and a callback must not call Closed, Confirmed or Abandon on the same
 * channel.
 */
#include "client/runtime/protected/launch_frame.h"

#include <condition_variable>
#include <cstring>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/crypto/mac.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"

namespace vantora::protecteddeploy {
namespace {

// The MAC's fixed label: 25 characters and a zero byte, the same in parent, child and stop
// channel.
constexpr std::string_view kMacLabel{"vantora-protected-launch1\0", 26};
constexpr std::string_view kMagic = "VNPH";
constexpr uint8_t kVersion = 1;
// Offsets of adjoining fields: header 0 to 7, token 8 to 39, nonce 40 to 71, epoch 72 to 87, MAC
// 88 to 119. Resizing one field moves those after it and changes kLaunchFrameSize.
constexpr size_t kTokenAt = 8;
constexpr size_t kNonceAt = 40;
constexpr size_t kEpochAt = 72;
constexpr size_t kMacAt = 88;

// The view points into `f`, and subspan checks no bounds, so `at + n` must stay within 120.
std::span<const uint8_t> Field(const LaunchFrame& f, size_t at, size_t n) {
  return std::span<const uint8_t>(f).subspan(at, n);
}

std::string TokenText(const Bytes32& token) { return crypto::HexEncode(token); }

// A copy of `token`'s text that is wiped when it goes out of scope.
struct SecretText {
  std::string text;
  ~SecretText() { crypto::SecureWipe(std::span<char>(text)); }
};

}  // namespace

void ZeroProtectedLaunch(std::span<uint8_t> bytes) { crypto::SecureWipe(bytes); }

std::optional<LaunchEpochBytes> ProtectedLaunchEpoch(std::string_view epoch) {
  if (epoch.size() != 32) return std::nullopt;
  Result<crypto::Bytes> decoded = crypto::HexDecode(epoch);
  if (!decoded || decoded->size() != 16) return std::nullopt;
  LaunchEpochBytes out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  // Encoding gives lower-case digits, so a text with upper-case ones decodes but does not come
  // back equal and is refused.
  if (crypto::HexEncode(out) != epoch || AllZero(out)) return std::nullopt;
  return out;
}

LaunchFrame ProtectedLaunchFrame(uint8_t kind, const Bytes32& token, const Bytes32& nonce,
                                 std::string_view epoch) {
  // Starting from zeros matters: bytes 6 and 7, and the token field of kinds other than the offer,
  // are never written, and the validator depends on their being zero.
  LaunchFrame f{};
  std::memcpy(f.data(), kMagic.data(), kMagic.size());
  f[4] = kVersion;
  f[5] = kind;
  std::copy(nonce.begin(), nonce.end(), f.begin() + kNonceAt);
  if (kind == kLaunchOffer) {
    std::copy(token.begin(), token.end(), f.begin() + kTokenAt);
    return f;
  }
  // An invalid epoch leaves the field zero and the MAC is still computed; the validator then
  // refuses the frame for its all-zero epoch.
  if (std::optional<LaunchEpochBytes> e = ProtectedLaunchEpoch(epoch)) {
    std::copy(e->begin(), e->end(), f.begin() + kEpochAt);
  }
  // The MAC covers 114 bytes: the 26-byte label, then frame bytes 0 to 87. The token enters only
  // as the key, since its field is zero here.
  crypto::Bytes mac_input(kMacLabel.begin(), kMacLabel.end());
  mac_input.insert(mac_input.end(), f.begin(), f.begin() + kMacAt);
  const crypto::HmacSha256Tag mac = crypto::HmacSha256(token, mac_input);
  ZeroProtectedLaunch(mac_input);
  std::copy(mac.begin(), mac.end(), f.begin() + kMacAt);
  return f;
}

Result<std::string> ValidateProtectedLaunchFrame(const LaunchFrame& frame, uint8_t kind,
                                                 const Bytes32& token, const Bytes32& nonce,
                                                 std::string_view epoch) {
  if (std::memcmp(frame.data(), kMagic.data(), kMagic.size()) != 0 || frame[4] != kVersion ||
      frame[5] != kind || frame[6] != 0 || frame[7] != 0) {
    return ErrProtectedHandoff;
  }
  // An offer has no MAC and `token`, `nonce` and `epoch` are not consulted, because the child
  // learns the first two from this very frame. The 48 bytes from the epoch field to the end must
  // be zero.
  if (kind == kLaunchOffer) {
    if (AllZero(Field(frame, kTokenAt, 32)) || AllZero(Field(frame, kNonceAt, 32)) ||
        !AllZero(Field(frame, kEpochAt, kLaunchFrameSize - kEpochAt))) {
      return ErrProtectedHandoff;
    }
    return std::string();
  }
  const std::string found = crypto::HexEncode(Field(frame, kEpochAt, 16));
  if (!ProtectedLaunchEpoch(found) || (!epoch.empty() && epoch != found)) {
    return ErrProtectedHandoff;
  }
  // Rebuilding the frame from the epoch it carries and comparing all 120 bytes checks the MAC, the
  // nonce and the zero token field at once. The comparison's timing does not show how many bytes
  // matched.
  LaunchFrame expected = ProtectedLaunchFrame(kind, token, nonce, found);
  WipeOnExit wipe(expected);
  if (!crypto::ConstantTimeEqual(expected, frame)) return ErrProtectedHandoff;
  return found;
}

ProtectedHandoffChannel::ProtectedHandoffChannel(std::shared_ptr<LaunchStream> conn, PeerCheck peer)
    : conn_(std::move(conn)), peer_(std::move(peer)) {}

Status ProtectedHandoffChannel::Check(const Context& ctx, const std::function<Status()>& step) {
  const std::function<Status()> peer = [&]() -> Status {
    return peer_ ? peer_(ctx) : Status(ErrProtectedHandoff);
  };
  // The order is peer, step, peer, stopping at the first failure: a failed first check keeps the
  // step from running, and a failed last check discards the step's success.
  if (!AssemblyCheck(ctx, peer, ErrProtectedHandoff) ||
      !AssemblyCheck(ctx, step, ErrProtectedHandoff) ||
      !AssemblyCheck(ctx, peer, ErrProtectedHandoff)) {
    return ErrProtectedHandoff;
  }
  return OkStatus();
}

Status ProtectedHandoffChannel::Write(const Context& ctx, const LaunchFrame& frame) {
  LaunchFrame buffer = frame;
  WipeOnExit wipe(buffer);
  return Check(ctx, [&]() -> Status {
    size_t sent = 0;
    // The stream may take fewer bytes than offered: if the first call takes 50, the next offers
    // the remaining 70. The context is looked at again only between such partial writes.
    while (sent < buffer.size()) {
      if (sent > 0 && ctx.Done()) return ErrProtectedHandoff;
      const size_t left = buffer.size() - sent;
      Result<size_t> n = conn_->Write(std::span<const uint8_t>(buffer).subspan(sent));
      // A count of 0 would loop without progress, and one above `left` would carry `sent` past the
      // end of the buffer.
      if (!n || *n == 0 || *n > left) return ErrProtectedHandoff;
      sent += *n;
    }
    return OkStatus();
  });
}

Status ProtectedHandoffChannel::Read(const Context& ctx, LaunchFrame& frame) {
  return Check(ctx, [&]() -> Status {
    size_t got = 0;
    while (got < frame.size()) {
      Result<size_t> n = conn_->Read(std::span<uint8_t>(frame).subspan(got));
      // A count of 0 is the end of the stream, so a frame cut off after, say, 100 bytes fails
      // instead of being used in part.
      if (!n || *n == 0) return ErrProtectedHandoff;
      got += *n;
    }
    return OkStatus();
  });
}

Status ProtectedHandoffChannel::ExpectEnd(const Context& ctx) {
  return Check(ctx, [&]() -> Status {
    // This waits until the other end closes, sends a byte or the deadline passes. The parent
    // relies on the child's Exchange closing its connection right after frame 4.
    std::array<uint8_t, 1> one{};
    Result<size_t> n = conn_->Read(one);
    if (!n || *n != 0) return ErrProtectedHandoff;
    return OkStatus();
  });
}

Status ProtectedHandoffChannel::Exchange(const Context& ctx,
                                         const std::function<Status(const Context&)>& body) {
  std::lock_guard lock(mu_);
  if (attempted_ || close_attempted_) return ErrProtectedHandoff;
  // Set before the context is examined, so even a refused exchange uses up the channel.
  attempted_ = true;
  // The lambda turns its early returns into a result, so that each of them still reaches the close
  // below.
  Status result = [&]() -> Status {
    if (!conn_ || !ProtectedPipeContext(ctx)) return ErrProtectedHandoff;
    // Deadline() can be dereferenced because ProtectedPipeContext has just refused a context
    // without one.
    const SteadyTime deadline = *ctx.Deadline();
    if (!Check(ctx, [&] { return conn_->SetDeadline(deadline); })) return ErrProtectedHandoff;
    // When the context ends, the connection's deadline moves to now, which unblocks a waiting
    // read or write. The exchange waits for a hook that has begun before it goes on.
    struct HookState {
      std::mutex mu;
      std::condition_variable cv;
      bool started = false;
      bool finished = false;
      bool failed = false;
    };
    // Shared ownership keeps the state and the connection alive for the hook independently of this
    // scope.
    auto hook = std::make_shared<HookState>();
    const uint64_t id = ctx.OnDone([hook, conn = conn_, &clock = ctx.clock()] {
      {
        std::lock_guard l(hook->mu);
        // Set under the lock before the deadline is moved, so the waiter below can tell a hook in
        // progress from one that never ran. The lock is released during SetDeadline.
        hook->started = true;
      }
      const bool ok = static_cast<bool>(
          ProtectedCall([&] { return conn->SetDeadline(clock.Steady()); }, ErrProtectedHandoff));
      std::lock_guard l(hook->mu);
      hook->failed = !ok;
      hook->finished = true;
      hook->cv.notify_all();
    });
    Status ran = Check(ctx, [&] { return body(ctx); });
    ctx.RemoveOnDone(id);
    std::unique_lock l(hook->mu);
    // The hook is removed first; a hook that never started lets the wait pass at once. If moving
    // the deadline failed, the body's own result no longer counts.
    hook->cv.wait(l, [&] { return !hook->started || hook->finished; });
    if (hook->failed) return ErrProtectedHandoff;
    return ran;
  }();
  // The close comes first and runs whatever the result. A success must then survive a last peer
  // check and a context that has not ended before `confirmed_` is set.
  if (!CloseLocked()) result = ErrProtectedHandoff;
  if (result && (!peer_ || !ProtectedCall([&] { return peer_(ctx); }, ErrProtectedHandoff))) {
    result = ErrProtectedHandoff;
  }
  if (result && ctx.Done()) result = ErrProtectedHandoff;
  if (result) confirmed_ = true;
  return result ? OkStatus() : Status(ErrProtectedHandoff);
}

// The context is checked before the lock, again after what may be a long wait for a running
// exchange, and once more after the close. If it has ended before the close, the connection and
// the flags are left as they were.
Status ProtectedHandoffChannel::Abandon(const Context& ctx) {
  if (ctx.Done()) return ErrProtectedHandoff;
  std::lock_guard lock(mu_);
  if (ctx.Done()) return ErrProtectedHandoff;
  attempted_ = true;
  if (!CloseLocked() || ctx.Done()) return ErrProtectedHandoff;
  return OkStatus();
}

// The caller holds `mu_`. Close is called at most once: after a success later calls return OK, and
// after a failure they keep failing without trying again.
Status ProtectedHandoffChannel::CloseLocked() {
  if (closed_) return OkStatus();
  if (close_attempted_) return ErrProtectedHandoff;
  close_attempted_ = true;
  if (!conn_ || !ProtectedCall([&] { return conn_->Close(); }, ErrProtectedHandoff)) {
    return ErrProtectedHandoff;
  }
  closed_ = true;
  return OkStatus();
}

bool ProtectedHandoffChannel::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool ProtectedHandoffChannel::Confirmed() {
  std::lock_guard lock(mu_);
  return confirmed_;
}

ProtectedParentHandoff::ProtectedParentHandoff(std::shared_ptr<LaunchStream> conn, PeerCheck peer,
                                               Capture capture)
    : channel_(std::move(conn), std::move(peer)), capture_(std::move(capture)) {}

ProtectedParentHandoff::~ProtectedParentHandoff() {
  ZeroProtectedLaunch(token_);
  ZeroProtectedLaunch(nonce_);
}

Result<std::unique_ptr<ProtectedParentHandoff>> ProtectedParentHandoff::Prepare(
    std::shared_ptr<LaunchStream> conn, PeerCheck peer, Capture capture) {
  if (!conn || !peer || !capture) return ErrProtectedHandoff;
  Result<Bytes32> token = RandomNonZero32();
  Result<Bytes32> nonce = RandomNonZero32();
  if (!token || !nonce) return ErrProtectedHandoff;
  std::unique_ptr<ProtectedParentHandoff> handoff(
      new ProtectedParentHandoff(std::move(conn), std::move(peer), std::move(capture)));
  handoff->token_ = *token;
  handoff->nonce_ = *nonce;
  // The members hold their own copies by now, so the local ones are wiped before returning.
  ZeroProtectedLaunch(*token);
  ZeroProtectedLaunch(*nonce);
  return handoff;
}

Result<std::string> ProtectedParentHandoff::Exchange(const Context& ctx) {
  std::string epoch;
  Status done = channel_.Exchange(ctx, [&](const Context& c) -> Status {
    LaunchFrame frame{};
    WipeOnExit wipe(frame);
    if (!channel_.Write(c, ProtectedLaunchFrame(kLaunchOffer, token_, nonce_, ""))) {
      return ErrProtectedHandoff;
    }
    if (!channel_.Read(c, frame)) return ErrProtectedHandoff;
    // The empty epoch accepts whichever valid one the child names; frames 3 and 4 are then tied to
    // that value.
    Result<std::string> found =
        ValidateProtectedLaunchFrame(frame, kChildIdentity, token_, nonce_, "");
    if (!found) return ErrProtectedHandoff;
    SecretText token{TokenText(token_)};
    // Capture runs before the accept is sent, so a child that receives frame 3 knows that the
    // parent's capture succeeded.
    if (!channel_.Check(c, [&] { return capture_(c, token.text, *found); })) {
      return ErrProtectedHandoff;
    }
    if (!channel_.Write(c, ProtectedLaunchFrame(kParentAccept, token_, nonce_, *found))) {
      return ErrProtectedHandoff;
    }
    if (!channel_.Read(c, frame) ||
        !ValidateProtectedLaunchFrame(frame, kChildConfirm, token_, nonce_, *found)) {
      return ErrProtectedHandoff;
    }
    if (!channel_.ExpectEnd(c)) return ErrProtectedHandoff;
    // Kept in the outer variable but returned only if the close and the final checks in the
    // channel's Exchange pass too.
    epoch = *found;
    return OkStatus();
  });
  if (!done) return ErrProtectedHandoff;
  return epoch;
}

ProtectedChildHandoff::ProtectedChildHandoff(std::shared_ptr<LaunchStream> conn, PeerCheck peer)
    : channel_(std::move(conn), std::move(peer)) {}

Result<std::unique_ptr<ProtectedChildHandoff>> ProtectedChildHandoff::Make(
    std::shared_ptr<LaunchStream> conn, PeerCheck peer) {
  // A null connection is not refused here but by the channel's Exchange.
  if (!peer) return ErrProtectedHandoff;
  return std::unique_ptr<ProtectedChildHandoff>(
      new ProtectedChildHandoff(std::move(conn), std::move(peer)));
}

Status ProtectedChildHandoff::Exchange(const Context& ctx, const Prepare& prepare,
                                       const Proof& proof) {
  return channel_.Exchange(ctx, [&](const Context& c) -> Status {
    // Tested inside the body so that a missing callback still closes the connection.
    if (!prepare || !proof) return ErrProtectedHandoff;
    LaunchFrame frame{};
    Bytes32 token{};
    Bytes32 nonce{};
    WipeOnExit wipe(frame, token, nonce);
    if (!channel_.Read(c, frame) ||
        !ValidateProtectedLaunchFrame(frame, kLaunchOffer, token, nonce, "")) {
      return ErrProtectedHandoff;
    }
    std::copy(frame.begin() + kTokenAt, frame.begin() + kTokenAt + 32, token.begin());
    std::copy(frame.begin() + kNonceAt, frame.begin() + kNonceAt + 32, nonce.begin());
    // The offer holds the raw token, so it is wiped before `prepare` runs; the buffer is later
    // filled again with frame 3.
    ZeroProtectedLaunch(frame);
    SecretText text{TokenText(token)};
    std::string epoch;
    // The epoch is validated before it is copied out, since the frame builder would silently leave
    // an invalid one as zeros.
    if (!channel_.Check(c, [&]() -> Status {
          Result<std::string> prepared = prepare(c, text.text);
          if (!prepared || !ProtectedLaunchEpoch(*prepared)) return ErrProtectedHandoff;
          epoch = *prepared;
          return OkStatus();
        })) {
      return ErrProtectedHandoff;
    }
    // The order is the protocol: `proof` passes once before the identity is sent and again after
    // the parent's accept, just before the confirm. The first failure skips the rest.
    if (!channel_.Check(c, [&] { return proof(c, text.text, epoch); }) ||
        !channel_.Write(c, ProtectedLaunchFrame(kChildIdentity, token, nonce, epoch)) ||
        !channel_.Read(c, frame) ||
        !ValidateProtectedLaunchFrame(frame, kParentAccept, token, nonce, epoch) ||
        !channel_.Check(c, [&] { return proof(c, text.text, epoch); }) ||
        !channel_.Write(c, ProtectedLaunchFrame(kChildConfirm, token, nonce, epoch))) {
      return ErrProtectedHandoff;
    }
    return OkStatus();
  });
}

}  // namespace vantora::protecteddeploy
