// Plumbing shared by server instances and client connections on Linux: an owned descriptor, a
// gate that lets Close and Disconnect stop operations running on other threads, and reads and
// writes that wait on the socket, the gate and the caller's context together.
#pragma once

#include <condition_variable>
#include <mutex>
#include <span>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::platform::pipe_internal {

// Operations enter the gate while they use the object's descriptors; Shut() wakes them
// (their waits watch WakeFd()) and returns once none is inside, so descriptors can then be
// closed without another thread still polling them.
class OpGate {
 public:
  OpGate();
  ~OpGate();
  OpGate(const OpGate&) = delete;
  OpGate& operator=(const OpGate&) = delete;

  // False once shut.
  bool Enter();
  void Leave();
  // Refuses new entries, wakes those inside and waits until they have left.
  void Shut();
  // Lets operations in again after a Shut.
  void Reopen();
  int WakeFd() const { return wake_fd_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool shut_ = false;
  int wake_fd_ = -1;
};

// Holds one entry of a gate for a scope.
class GateEntry {
 public:
  explicit GateEntry(OpGate& gate) : gate_(gate), entered_(gate.Enter()) {}
  ~GateEntry() {
    if (entered_) gate_.Leave();
  }
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  OpGate& gate_;
  bool entered_;
};

enum class WaitResult { kReady, kGate, kContext };

// Waits until `fd` shows `events` (POLLIN or POLLOUT), the gate's wake fd is readable or the
// context ends; an ended context wins, then the gate.
Result<WaitResult> WaitFor(int fd, short events, int gate_fd, const Context& ctx);

// Reads what is available (at least one byte) from the connected socket. 109 at end of stream
// or reset, 995 when the context ends or the gate wakes. `what` names the operation in errors.
Result<size_t> ReadSome(int fd, int gate_fd, const Context& ctx, std::span<char> buffer,
                        std::string_view what);

// Writes all of `data`. 109 when the other end has gone, 995 when the context ends or the gate
// wakes (some bytes may have been sent).
Status WriteAll(int fd, int gate_fd, const Context& ctx, std::string_view data,
                std::string_view what);

// The 995 error for an operation ended by the context or by a close.
Error AbortedError(std::string_view what, const Context& ctx, WaitResult why);

}  // namespace vantora::platform::pipe_internal
