// The handle wait on poll(2): the items, then the context's wake handle (an eventfd).
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "client/runtime/internal/context/handle_wait.h"
#include "client/runtime/internal/errors/win_codes.h"

namespace vantora {
namespace {

// Milliseconds until `until`, rounded up so the wait never wakes early and spins.
int MillisUntil(Duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

// How long one poll may block: until the wait's own deadline (not at all once it has passed:
// the poll then only reports what is ready), and until the context's deadline when its clock runs
// no timer that would end it; -1 for no limit.
int PollTimeout(const Context& ctx, std::optional<RealTime> deadline, bool& deadline_passed) {
  int timeout = -1;
  if (deadline) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    deadline_passed = left <= std::chrono::steady_clock::duration::zero();
    timeout = deadline_passed ? 0 : MillisUntil(std::chrono::duration_cast<Duration>(left));
  }
  if (!ctx.clock().RunsTimers()) {
    if (std::optional<Duration> left = ctx.Remaining()) {
      const int ms = MillisUntil(*left);
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
  }
  return timeout;
}

}  // namespace

Result<HandleWaitEnd> WaitForHandles(const Context& ctx, std::span<const HandleWaitItem> items,
                                     std::optional<RealTime> deadline) {
  if (items.size() > kMaxHandleWaitItems) {
    return Error::Win(win::kErrorInvalidParameter, "wait: too many handles");
  }
  pollfd fds[kMaxHandleWaitItems + 1];
  for (size_t i = 0; i < items.size(); ++i) {
    fds[i] = {items[i].handle, static_cast<short>(items[i].event == HandleEvent::kWritable
                                                      ? POLLOUT
                                                      : POLLIN),
              0};
  }
  fds[items.size()] = {ctx.Wake().native(), POLLIN, 0};
  const nfds_t count = static_cast<nfds_t>(items.size() + 1);
  HandleWaitEnd end;
  for (;;) {
    if (ctx.Done()) {
      end.kind = HandleWaitEnd::Kind::kContext;
      return end;
    }
    bool deadline_passed = false;
    const int timeout = PollTimeout(ctx, deadline, deadline_passed);
    const int n = ::poll(fds, count, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return win::ErrnoError(errno, "wait");
    }
    // The context wins a tie with ready items.
    if (ctx.Done()) {
      end.kind = HandleWaitEnd::Kind::kContext;
      return end;
    }
    bool any = false;
    for (size_t i = 0; i < items.size(); ++i) {
      const short got = fds[i].revents;
      end.ready[i] = got != 0;
      any = any || end.ready[i];
    }
    if (any) {
      end.kind = HandleWaitEnd::Kind::kReady;
      return end;
    }
    if (deadline_passed) {
      end.kind = HandleWaitEnd::Kind::kDeadline;
      return end;
    }
  }
}

}  // namespace vantora
