// The one wait on system handles bounded by a context: every blocking call of the ports that
// watches a socket, a pipe, a process or an event together with its caller's context waits here,
// so every such wait decides the same way what ended it.
//
// The rule: an ended context wins. It is checked before the wait and again when the wait returns,
// so a caller whose context ended stops even while its handles stay ready (a peer that never
// stops sending cannot keep it reading). Otherwise the wait reports every item that is ready.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/context/wake_handle.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora {

// What a wait watches a handle for. On Windows a handle is an object that is signalled; a
// socket is watched through an event selected for the wanted readiness.
enum class HandleEvent : uint8_t {
  kReadable,  // data, an end of stream, an exited process, a set event
  kWritable,  // room to write
};

struct HandleWaitItem {
  WakeHandle::Native handle = WakeHandle::kInvalid;  // an invalid handle is never ready
  HandleEvent event = HandleEvent::kReadable;
};

inline constexpr size_t kMaxHandleWaitItems = 4;

struct HandleWaitEnd {
  enum class Kind : uint8_t {
    kReady,     // at least one item is ready (and the context still runs)
    kContext,   // the context ended: Err() says why
    kDeadline,  // the wait's own real-time deadline passed
  };
  Kind kind = Kind::kReady;
  // Per item, in the order given: ready for its event (a peer that hung up, or a handle in error,
  // is ready too: the next read or write says which).
  std::array<bool, kMaxHandleWaitItems> ready{};

  bool Ready(size_t i) const { return kind == Kind::kReady && ready[i]; }
};

using RealTime = std::chrono::steady_clock::time_point;

// Waits until an item is ready, `ctx` ends or `deadline` passes (real time; none: no limit of its
// own). A deadline that has already passed makes the wait a check of what is ready now. A context with a deadline on a clock that runs no timers ends the wait at its deadline as
// well. At most kMaxHandleWaitItems items (more is an invalid-parameter error); interrupted waits
// are resumed. The system's error when the wait itself fails.
Result<HandleWaitEnd> WaitForHandles(const Context& ctx, std::span<const HandleWaitItem> items,
                                     std::optional<RealTime> deadline = std::nullopt);

}  // namespace vantora
