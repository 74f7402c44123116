/*
 * Watches the filter store's folder with inotify and turns each change into an nft script applied
 * in the lab. The follower's thread and its callers both go through Sync, which holds one lock
 * over the dump, the compile and the apply, and keeps the mirror count and the first failure. A
 * pipe wakes the thread when the follower is destroyed.
 */
#include "testing/leaklab/mirror_follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/wfp/test_support.h"

namespace vantora::testing::leaklab {

// The watch is set before the first mirror, so a change made during that mirror is queued rather
// than lost. The thread starts last, and a throw closes the descriptors by hand because the
// destructor will not run.
MirrorFollower::MirrorFollower(LeakLab& lab) : lab_(lab) {
  const std::filesystem::path folder = platform::MachinePath("wfp");
  std::filesystem::create_directories(folder);
  inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0 ||
      ::inotify_add_watch(inotify_, folder.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0) {
    for (int fd : {inotify_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error("mirror follower: cannot watch " + folder.string());
  }
  if (Status s = Sync(); !s) {
    for (int fd : {inotify_, stop_[0], stop_[1]}) ::close(fd);
    throw std::runtime_error(s.error().Text());
  }
  thread_ = std::thread([this] { Follow(); });
}

MirrorFollower::~MirrorFollower() {
  const char stop = 's';
  // The byte makes the poll in Follow return; the descriptors are closed only after the join, as
  // the thread still uses them.
  if (::write(stop_[1], &stop, 1) != 1) std::abort();  // the thread would never end
  thread_.join();
  for (int fd : {inotify_, stop_[0], stop_[1]}) ::close(fd);
}

Status MirrorFollower::MirrorNow() {
  Result<platform::wfp_test::WfpDump> dump = platform::wfp_test::DumpWfp();
  if (!dump) return dump.error();
  MirrorResolvers resolvers = lab_.Resolvers();
  // A session's adapter goes away before its permits do (the core ends first): a filter on the
  // interface of a gone adapter matches no packet, so it names a link that never exists.
  resolvers.interface_name = [known =
                                  resolvers.interface_name](uint64_t luid) -> Result<std::string> {
    Result<std::string> name = known(luid);
    if (name || !name.error().HasWinCode(win::kErrorFileNotFound)) return name;
    char gone[16];
    // The LUID's bits from 24 up, cut to 32, make the name: 0x0035000001000000 gives
    // "gone35000001", 12 characters and so within Linux's limit of 15.
    std::snprintf(gone, sizeof(gone), "gone%08x", static_cast<unsigned>(luid >> 24));
    return std::string(gone);
  };
  Result<std::string> script = CompileMirror(*dump, resolvers);
  if (!script) return script.error();
  return lab_.ApplyScript(*script);
}

Status MirrorFollower::Sync() {
  // Held for the whole mirror, so an older dump can never be applied over a newer one.
  std::lock_guard lock(mu_);
  Status mirrored = MirrorNow();
  // Failed mirrors are counted too.
  ++mirrors_;
  if (!mirrored && !failure_) failure_ = mirrored.error().Text();
  return mirrored;
}

std::optional<std::string> MirrorFollower::FirstFailure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

uint64_t MirrorFollower::Mirrors() const {
  std::lock_guard lock(mu_);
  return mirrors_;
}

void MirrorFollower::Follow() {
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  // A stop wins over store events that are ready at the same time.
  while (::poll(fds, 2, -1) >= 0 && fds[1].revents == 0) {
    if ((fds[0].revents & POLLIN) == 0) continue;
    // Every event queued so far is answered by one mirror of what the store holds now.
    char events[4096];
    // The descriptor is non-blocking, so this ends once the queue is empty. Draining comes before
    // the dump: a change arriving later stays queued and brings another mirror.
    while (::read(inotify_, events, sizeof(events)) > 0) {
    }
    // The status can be dropped here because Sync has kept the first failure for FirstFailure.
    IgnoreError(Sync());
  }
}

}  // namespace vantora::testing::leaklab
