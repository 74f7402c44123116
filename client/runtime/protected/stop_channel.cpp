/*
 * Carries one authenticated stop request from the parent to the child over a pipe of its own,
 * whose name both ends hash from the launch pipe name. The parent creates the pipe, accepts the
 * pinned peer, sends a request under a fresh nonce and checks the answer. The child polls for the
 * pipe while its binding is ready, checks the request, answers, and waits for the end of the
 * stream before it calls `stop`. WindowsV1StopBinding passes the token and epoch to the polling
 * loop under a mutex.
 */
#include "client/runtime/protected/stop_channel.h"

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"
#include "client/runtime/protected/launch_pipe.h"

namespace vantora::protecteddeploy {
namespace {

// 23 characters and a zero byte.
constexpr std::string_view kStopLabel{"Vantora private stop v1\0", 24};
// The 32-byte nonce covers bytes 40 to 71 of a frame; this must match the layout that
// ProtectedLaunchFrame writes.
constexpr size_t kStopNonceAt = 40;

// A closed channel gives the plain error. An unclosed one gives the retained text with
// ErrWindowsV1Stop as its cause, so a caller can match either.
Error StopFailure(const std::shared_ptr<ProtectedHandoffChannel>& channel) {
  if (channel->Closed()) return ErrWindowsV1Stop;
  // A channel whose close failed stays referenced for the rest of the process.
  RetainForProcess(channel);
  return Error::WithCause(std::string(kStopChannelRetained), std::string(kStopChannelRetained),
                          ErrWindowsV1Stop);
}

}  // namespace

Result<std::string> WindowsV1StopPipeName(std::string_view launch_pipe) {
  if (!ValidProtectedPipeName(launch_pipe)) return ErrWindowsV1Stop;
  crypto::Sha256Hasher hasher;
  hasher.Update(kStopLabel);
  hasher.Update(launch_pipe);
  return std::string(kLaunchPipePrefix) + crypto::HexEncode(hasher.Finish());
}

WindowsV1StopBinding::~WindowsV1StopBinding() { ZeroProtectedLaunch(token_); }

// Accepts the first valid pair and afterwards only the same pair. A bad token, a bad epoch or a
// different pair sets `failed_` for good, while an ended context returns an error without spoiling
// the binding.
Status WindowsV1StopBinding::Bind(const Context& ctx, std::string_view token,
                                  std::string_view epoch) {
  if (ctx.Done()) return ErrWindowsV1Stop;
  std::lock_guard lock(mu_);
  // Checked again because the wait for the lock may have outlasted the context.
  if (ctx.Done()) return ErrWindowsV1Stop;
  std::optional<Bytes32> bytes = NonZeroHex32(token);
  bool ok = bytes && ProtectedLaunchEpoch(epoch) && !failed_;
  // The token comparison takes constant time, so its duration does not show how many leading bytes
  // matched.
  if (ok && bound_) ok = crypto::ConstantTimeEqual(*bytes, token_) && epoch == epoch_;
  if (!ok) {
    if (bytes) ZeroProtectedLaunch(*bytes);
    failed_ = true;
    return ErrWindowsV1Stop;
  }
  token_ = *bytes;
  ZeroProtectedLaunch(*bytes);
  epoch_ = std::string(epoch);
  bound_ = true;
  return OkStatus();
}

// Hands out a copy of the token, which the caller has to wipe. Unless the binding is ready, the
// token stays zero and the epoch empty.
WindowsV1StopBinding::Snapshot WindowsV1StopBinding::Take() {
  std::lock_guard lock(mu_);
  Snapshot s;
  s.ready = bound_ && !failed_;
  if (s.ready) {
    s.epoch = epoch_;
    s.token = token_;
  }
  return s;
}

void WindowsV1StopBinding::Clear() {
  std::lock_guard lock(mu_);
  ZeroProtectedLaunch(token_);
  epoch_.clear();
  bound_ = false;
  // Without this a later Bind would find `bound_` false and accept a new pair.
  failed_ = true;
}

Status RequestWindowsV1Stop(const Context& ctx, std::shared_ptr<LaunchStream> conn, PeerCheck peer,
                            const Bytes32& token, std::string_view epoch) {
  if (!conn || !peer) return ErrWindowsV1Stop;
  auto channel = std::make_shared<ProtectedHandoffChannel>(std::move(conn), std::move(peer));
  Status done = channel->Exchange(ctx, [&](const Context& c) -> Status {
    if (!ProtectedLaunchEpoch(epoch) || AllZero(token)) return ErrWindowsV1Stop;
    Result<Bytes32> nonce = RandomNonZero32();
    if (!nonce) return ErrWindowsV1Stop;
    LaunchFrame frame{};
    WipeOnExit wipe(frame, *nonce);
    // The nonce is new for each request, so an answer recorded from an earlier exchange does not
    // validate here.
    if (!channel->Write(c, ProtectedLaunchFrame(kStopRequest, token, *nonce, epoch)) ||
        !channel->Read(c, frame) ||
        !ValidateProtectedLaunchFrame(frame, kStopAnswer, token, *nonce, epoch)) {
      return ErrWindowsV1Stop;
    }
    return OkStatus();
  });
  if (!done) return StopFailure(channel);
  return OkStatus();
}

Status ReceiveWindowsV1Stop(const Context& ctx, std::shared_ptr<LaunchStream> conn, PeerCheck peer,
                            const Bytes32& token, std::string_view epoch,
                            const std::function<void()>& stop) {
  if (!conn || !peer || !stop) return ErrWindowsV1Stop;
  auto channel = std::make_shared<ProtectedHandoffChannel>(std::move(conn), std::move(peer));
  Status done = channel->Exchange(ctx, [&](const Context& c) -> Status {
    if (!ProtectedLaunchEpoch(epoch) || AllZero(token)) return ErrWindowsV1Stop;
    LaunchFrame frame{};
    Bytes32 nonce{};
    WipeOnExit wipe(frame, nonce);
    if (!channel->Read(c, frame)) return ErrWindowsV1Stop;
    // The sender chose the nonce, so it has to be read from the frame before validation, which
    // takes it as an argument.
    std::copy(frame.begin() + kStopNonceAt, frame.begin() + kStopNonceAt + 32, nonce.begin());
    // An all-zero nonce is refused before the MAC is looked at.
    if (AllZero(nonce)) return ErrWindowsV1Stop;
    // The answer goes out before `stop` runs, while the child can still send it. ExpectEnd then
    // waits for the parent's close; a further byte in its place fails the exchange.
    if (!ValidateProtectedLaunchFrame(frame, kStopRequest, token, nonce, epoch) ||
        !channel->Write(c, ProtectedLaunchFrame(kStopAnswer, token, nonce, epoch)) ||
        !channel->ExpectEnd(c)) {
      return ErrWindowsV1Stop;
    }
    return OkStatus();
  });
  // A context that ended during a successful exchange counts as a failure too, so `stop` is not
  // called late.
  if (!done || ctx.Done()) return StopFailure(channel);
  if (!ProtectedCall(
          [&] {
            stop();
            return OkStatus();
          },
          ErrWindowsV1Stop)) {
    return ErrWindowsV1Stop;
  }
  return OkStatus();
}

WindowsV1StopTransfer::~WindowsV1StopTransfer() = default;

// Closes the connection first and tries the listener even if that failed. If either close fails,
// both objects are retained. Null members are skipped.
Status WindowsV1StopTransfer::Close(const Context& ctx) {
  // Leaves both members untouched, so the caller can try again with a live context.
  if (ctx.Done()) return ErrWindowsV1Stop;
  Status closed = OkStatus();
  if (conn && !conn->Close()) closed = ErrWindowsV1Stop;
  if (listener && !listener->Close(ctx)) closed = ErrWindowsV1Stop;
  // What could not be closed stays referenced for the rest of the process.
  if (!closed) {
    RetainForProcess(std::make_shared<std::pair<std::shared_ptr<ProtectedLaunchListener>,
                                                std::shared_ptr<ProtectedLaunchConn>>>(
        std::move(listener), std::move(conn)));
  }
  conn.reset();
  listener.reset();
  return closed;
}

Status RequestWindowsV1ParentStop(const Context& ctx, std::string_view launch_pipe,
                                  std::string_view owner, std::shared_ptr<ProtectedLaunchPeer> peer,
                                  const Bytes32& token, std::string_view epoch,
                                  WindowsV1StopTransfer& transfer) {
  Result<std::string> name = WindowsV1StopPipeName(launch_pipe);
  // The inputs and the peer are checked before a pipe exists, so a refusal here leaves `transfer`
  // as it was.
  if (!name || !ProtectedLaunchEpoch(epoch) || AllZero(token) || !ProtectedPipeContext(ctx) ||
      !peer || !peer->Verify(ctx)) {
    return ErrWindowsV1Stop;
  }
  Result<std::unique_ptr<ProtectedLaunchListener>> listener =
      ProtectedLaunchListener::Create(ctx, *name, owner, ProtectedPipeSddl(owner));
  if (!listener) return ErrWindowsV1Stop;
  // Stored before Accept, so that after a later failure the caller holds the pipe and can call
  // Close.
  transfer.listener = std::move(*listener);
  Result<std::shared_ptr<ProtectedLaunchConn>> conn = transfer.listener->Accept(ctx, peer);
  if (!conn) return ErrWindowsV1Stop;
  transfer.conn = *conn;
  if (!transfer.conn->Peer(ctx)) return ErrWindowsV1Stop;
  Status requested = RequestWindowsV1Stop(
      ctx, transfer.conn, [peer](const Context& c) { return peer->Verify(c); }, token, epoch);
  // Passed on unchanged, since it may carry the retained text.
  if (!requested) return requested;
  if (!transfer.Close(ctx)) return ErrWindowsV1Stop;
  return OkStatus();
}

Status WatchWindowsV1Stop(const Context& ctx, std::string_view launch_pipe, std::string_view owner,
                          std::shared_ptr<ProtectedLaunchPeer> peer, WindowsV1StopBinding& binding,
                          const std::function<void()>& stop) {
  Result<std::string> name = WindowsV1StopPipeName(launch_pipe);
  if (!name || !peer || !stop) return ErrWindowsV1Stop;
  constexpr Duration kTick = std::chrono::milliseconds(200);
  while (!ctx.Done()) {
    // Taken anew on each pass, so a Bind or Clear in between takes effect. A cleared or failed
    // binding is not ready, and the loop then idles until the context ends.
    WindowsV1StopBinding::Snapshot snapshot = binding.Take();
    WipeOnExit wipe(snapshot.token);
    if (snapshot.ready) {
      // The five seconds cover the dial and the whole exchange together.
      ScopedContext attempt = WithTimeout(ctx, std::chrono::seconds(5));
      bool absent = false;
      Result<std::shared_ptr<ProtectedLaunchConn>> conn =
          DialProtectedLaunchPipe(attempt.ctx, *name, owner, peer, &absent);
      if (conn) {
        // Returns whatever the outcome, so one watcher handles at most one request.
        return ReceiveWindowsV1Stop(
            attempt.ctx, *conn, [c = *conn](const Context& cx) { return c->Peer(cx); },
            snapshot.token, snapshot.epoch, stop);
      }
      // A missing pipe is the normal case until the parent asks and means another pass; other dial
      // failures end the watch.
      if (!absent) return ErrWindowsV1Stop;
    }
    if (!SleepFor(ctx, kTick)) break;
  }
  return OkStatus();
}

}  // namespace vantora::protecteddeploy
