// The authenticated launch frame and the handoff over one private connection. The parent offers
// a fresh launch token and nonce (frame 1); the child answers with its prepared host's launch
// epoch (frame 2, MAC keyed with the token); the parent accepts it (frame 3) and the child
// confirms (frame 4). The stop channel reuses the frame with kinds 31 and 32. Every failure is
// ErrProtectedHandoff; token, nonce and frame copies are wiped when the step holding them ends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/protected/launch_names.h"

namespace vantora::protecteddeploy {

inline constexpr size_t kLaunchFrameSize = 120;
using LaunchFrame = std::array<uint8_t, kLaunchFrameSize>;
using LaunchEpochBytes = std::array<uint8_t, 16>;

enum LaunchFrameKind : uint8_t {
  kLaunchOffer = 1,
  kChildIdentity = 2,
  kParentAccept = 3,
  kChildConfirm = 4,
  kStopRequest = 31,
  kStopAnswer = 32,
};

// One end of a private stream connection. A deadline makes a blocked or later read or write
// fail; moving it to now unblocks one that is waiting. Read returns 0 only at the end of the
// stream.
class LaunchStream {
 public:
  virtual ~LaunchStream() = default;
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
  virtual Status SetDeadline(SteadyTime deadline) = 0;
  virtual Status Close() = 0;
};

// Re-proves that the other end is still the pinned process.
using PeerCheck = std::function<Status(const Context&)>;

// The 16 bytes of a launch epoch: 32 lower-case hexadecimal characters, not all zero.
std::optional<LaunchEpochBytes> ProtectedLaunchEpoch(std::string_view epoch);

// Builds a frame without validating its inputs: kind 1 carries the token and no epoch or MAC;
// every other kind carries the epoch and the MAC keyed with the token.
LaunchFrame ProtectedLaunchFrame(uint8_t kind, const Bytes32& token, const Bytes32& nonce,
                                 std::string_view epoch);

// Checks a received frame as `kind`; the epoch it carries (empty for kind 1). An empty `epoch`
// accepts any valid one.
Result<std::string> ValidateProtectedLaunchFrame(const LaunchFrame& frame, uint8_t kind,
                                                 const Bytes32& token, const Bytes32& nonce,
                                                 std::string_view epoch);

// The channel carrying one exchange over a connection. Every step is checked between two peer
// checks; the connection is closed after the exchange whatever its outcome.
class ProtectedHandoffChannel {
 public:
  ProtectedHandoffChannel(std::shared_ptr<LaunchStream> conn, PeerCheck peer);

  // A guarded step between two peer checks.
  Status Check(const Context& ctx, const std::function<Status()>& step);
  // Writes all 120 bytes as one guarded step.
  Status Write(const Context& ctx, const LaunchFrame& frame);
  // Reads exactly 120 bytes as one guarded step.
  Status Read(const Context& ctx, LaunchFrame& frame);
  // Reads one more byte as a guarded step: only the end of the stream passes.
  Status ExpectEnd(const Context& ctx);
  // Runs `body` as the channel's one exchange under a deadline at most 90 s ahead, then closes
  // the connection and checks the peer once more.
  Status Exchange(const Context& ctx, const std::function<Status(const Context&)>& body);
  // Ends the channel without an exchange.
  Status Abandon(const Context& ctx);

  bool Closed();
  bool Confirmed();

 private:
  Status CloseLocked();

  std::mutex mu_;
  std::shared_ptr<LaunchStream> conn_;
  PeerCheck peer_;
  bool attempted_ = false;
  bool close_attempted_ = false;
  bool closed_ = false;
  bool confirmed_ = false;
};

// The parent's side: owns the launch token and nonce for the life of the parent.
class ProtectedParentHandoff {
 public:
  using Capture =
      std::function<Status(const Context&, std::string_view token, std::string_view epoch)>;
  static Result<std::unique_ptr<ProtectedParentHandoff>> Prepare(std::shared_ptr<LaunchStream> conn,
                                                                 PeerCheck peer, Capture capture);
  ~ProtectedParentHandoff();

  // Runs frames 1 to 4; the child's epoch.
  Result<std::string> Exchange(const Context& ctx);
  Status Abandon(const Context& ctx) { return channel_.Abandon(ctx); }
  const Bytes32& token() const { return token_; }
  ProtectedHandoffChannel& channel() { return channel_; }

 private:
  ProtectedParentHandoff(std::shared_ptr<LaunchStream> conn, PeerCheck peer, Capture capture);
  ProtectedHandoffChannel channel_;
  Bytes32 token_{};
  Bytes32 nonce_{};
  Capture capture_;
};

// The child's side.
class ProtectedChildHandoff {
 public:
  using Prepare = std::function<Result<std::string>(const Context&, std::string_view token)>;
  using Proof =
      std::function<Status(const Context&, std::string_view token, std::string_view epoch)>;
  static Result<std::unique_ptr<ProtectedChildHandoff>> Make(std::shared_ptr<LaunchStream> conn,
                                                             PeerCheck peer);

  Status Exchange(const Context& ctx, const Prepare& prepare, const Proof& proof);
  Status Abandon(const Context& ctx) { return channel_.Abandon(ctx); }
  ProtectedHandoffChannel& channel() { return channel_; }

 private:
  ProtectedChildHandoff(std::shared_ptr<LaunchStream> conn, PeerCheck peer);
  ProtectedHandoffChannel channel_;
};

// Overwrites the bytes with zeros.
void ZeroProtectedLaunch(std::span<uint8_t> bytes);

// Wipes the buffers it names when the scope holding them ends, on every way out.
template <typename... Buffers>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffers&... buffers) : buffers_(buffers...) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    std::apply(
        [](auto&... b) { (ZeroProtectedLaunch(std::span<uint8_t>(b.data(), b.size())), ...); },
        buffers_);
  }

 private:
  std::tuple<Buffers&...> buffers_;
};

}  // namespace vantora::protecteddeploy
