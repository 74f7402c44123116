// The handle a wait watches, beside its own, to learn that a context ended. It becomes ready
// when the context ends and stays ready: on Linux an eventfd that turns readable, on Windows a
// manual-reset event that is set. The context owns it; a wait only borrows it.
#pragma once

namespace vantora {

class WakeHandle {
 public:
#if defined(_WIN32)
  using Native = void*;  // HANDLE of an event
  static constexpr Native kInvalid = nullptr;
#else
  using Native = int;  // eventfd descriptor
  static constexpr Native kInvalid = -1;
#endif

  WakeHandle() = default;
  explicit WakeHandle(Native native) : native_(native) {}

  // The system's form, for the platform code that waits on it (poll, curl, a wait call).
  Native native() const { return native_; }
  bool valid() const { return native_ != kInvalid; }

 private:
  Native native_ = kInvalid;
};

namespace context_internal {

// A new wake handle that is not yet ready, or an invalid one when the system has none to give.
WakeHandle CreateWake();
// Makes the handle ready for good.
void SetWake(WakeHandle wake);
void CloseWake(WakeHandle wake);

}  // namespace context_internal

}  // namespace vantora
