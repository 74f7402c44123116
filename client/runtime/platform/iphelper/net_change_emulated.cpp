// Change watches on the emulated tables: an inotify watch on <machine root>/net wakes the waiter
// whenever a table file is replaced, and the tables' generations say whether the one it follows
// changed. Route expiry has no writer to wake anyone, so a route watch also sets a timer on the
// caller's clock for the earliest expiry and removes the expired routes itself.
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>

#include "client/runtime/internal/context/handle_wait.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/iphelper_netns.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/iphelper/net_tables_emulated.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {

using namespace net_emulated;

struct NetChangeWatch::State {
  NetTable table = NetTable::kRoutes;
  FileHandle inotify;
  // Written by a clock timer when the earliest route lifetime ends; shared with the timer so it
  // stays open however late the timer runs.
  std::shared_ptr<FileHandle> expiry;
  uint64_t seen = 0;
  // On the kernel backend: the socket the kernel announces changes on (the generations of the
  // emulated tables then say nothing).
  std::optional<FileHandle> kernel;
};

namespace {

std::string_view TableName(NetTable table) {
  switch (table) {
    case NetTable::kInterfaces:
      return "interfaces";
    case NetTable::kAddresses:
      return "addresses";
    case NetTable::kRoutes:
      break;
  }
  return "routes";
}

Result<uint64_t> Generation(NetTable table) {
  switch (table) {
    case NetTable::kInterfaces: {
      Result<uint64_t> links = ReadGeneration(kLinksBit);
      if (!links) return links;
      Result<uint64_t> records = ReadGeneration(kRecordsBit);
      if (!records) return records;
      return *links + *records;
    }
    case NetTable::kAddresses:
      return ReadGeneration(kAddressesBit);
    case NetTable::kRoutes:
      break;
  }
  return ReadGeneration(kRoutesBit);
}

// The earliest end of a mortal route's valid lifetime, from the table the backend keeps it in.
Result<std::optional<int64_t>> RouteExpiry(bool kernel) {
  if (kernel) return netns::EarliestRouteExpiry();
  Result<NetState> routes = ReadNet(kRoutesBit);
  if (!routes) return routes.error();
  return EarliestRouteExpiry(*routes);
}

// Removes the routes that ran out; on the kernel backend reading the table does that (and the
// kernel then announces the removal).
Status DropExpired(const Context& ctx, bool kernel) {
  if (!kernel) return DropExpiredRoutes(ctx);
  Result<std::vector<ForwardRow>> table = netns::ForwardTable(ctx, IpFamily::kUnspecified);
  if (!table) return table.error();
  return OkStatus();
}

void Drain(int fd) {
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

NetChangeWatch::NetChangeWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
NetChangeWatch::NetChangeWatch(NetChangeWatch&&) noexcept = default;
NetChangeWatch& NetChangeWatch::operator=(NetChangeWatch&&) noexcept = default;
NetChangeWatch::~NetChangeWatch() = default;

Result<NetChangeWatch> NetChangeWatch::Open(NetTable table) {
  const std::filesystem::path folder = MachinePath("net");
  if (Status s = EnsureMachineFolder(folder); !s) return s.error();
  auto state = std::make_unique<State>();
  state->table = table;
  state->inotify = FileHandle(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (state->inotify.fd() < 0) return win::ErrnoError(errno, "inotify_init1");
  // The watch is in place before the generation is read, so nothing between the two is lost.
  if (::inotify_add_watch(
          state->inotify.fd(), folder.c_str(),
          IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DONT_FOLLOW | IN_ONLYDIR) < 0) {
    return win::ErrnoError(errno, "watch " + folder.native());
  }
  state->expiry = std::make_shared<FileHandle>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (state->expiry->fd() < 0) return win::ErrnoError(errno, "eventfd");
  Result<bool> kernel = netns::Selected();
  if (!kernel) return kernel.error();
  if (*kernel) {
    Result<FileHandle> socket = netns::OpenChangeSocket(table);
    if (!socket) return socket.error();
    state->kernel = std::move(*socket);
    return NetChangeWatch(std::move(state));
  }
  Result<uint64_t> generation = Generation(table);
  if (!generation) return generation.error();
  state->seen = *generation;
  return NetChangeWatch(std::move(state));
}

Status NetChangeWatch::Wait(const Context& ctx) {
  if (Status s = FaultPoint(ctx, kOpNetChangeWait, TableName(state_->table), ApplyNetPatch); !s) {
    return s;
  }
  Clock& clock = ctx.clock();
  for (;;) {
    if (state_->kernel) {
      if (netns::DrainChanges(*state_->kernel, state_->table)) return OkStatus();
    } else {
      Result<uint64_t> generation = Generation(state_->table);
      if (!generation) return generation.error();
      if (*generation != state_->seen) {
        state_->seen = *generation;
        return OkStatus();
      }
    }
    if (Status s = ctx.Check(); !s) return s;

    std::optional<uint64_t> timer;
    if (state_->table == NetTable::kRoutes) {
      Result<std::optional<int64_t>> expiry = RouteExpiry(state_->kernel.has_value());
      if (!expiry) return expiry.error();
      if (*expiry) {
        const int64_t left = **expiry - WallMs(ctx);
        if (left <= 0) {
          if (Status s = DropExpired(ctx, state_->kernel.has_value()); !s) return s;
          continue;
        }
        std::shared_ptr<FileHandle> fd = state_->expiry;
        timer = clock.StartTimer(clock.Steady() + std::chrono::milliseconds(left), [fd] {
          const uint64_t one = 1;
          [[maybe_unused]] ssize_t n = ::write(fd->fd(), &one, sizeof one);
        });
      }
    }
    // Whatever ended the wait, the next turn reads the table and the context again.
    const std::array items{
        HandleWaitItem{state_->inotify.fd(), HandleEvent::kReadable},
        HandleWaitItem{state_->expiry->fd(), HandleEvent::kReadable},
        HandleWaitItem{state_->kernel ? state_->kernel->native() : -1, HandleEvent::kReadable}};
    Result<HandleWaitEnd> end = WaitForHandles(ctx, items);
    if (timer) clock.CancelTimer(*timer);
    if (!end) return end.error();
    Drain(state_->inotify.fd());
    Drain(state_->expiry->fd());
  }
}

}  // namespace vantora::platform
