// Keeps the lab's mirror following the filter store: every change of the store's folder (each
// commit replaces the store file) is mirrored at once on a thread of its own, and Sync mirrors
// on the caller's thread, for the moments a test knows the store's view changed without a write
// (a session's owner died, so its dynamic objects no longer count). Filters on the interface of
// an adapter that is gone are mirrored as matching no link rather than refused: an adapter goes
// before the permits that name it.
//
// The mirror always trails the store by one nft run. It may trail safely only where the store
// grows more open (a permit added reaches the wire a moment later); where it closes, the test
// reaches a checkpoint and calls Sync before it sends or counts.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/runtime/internal/errors/error.h"
#include "testing/leaklab/lab.h"

namespace vantora::testing::leaklab {

class MirrorFollower {
 public:
  // Mirrors once, then follows; throws when it cannot watch the store's folder.
  explicit MirrorFollower(LeakLab& lab);
  ~MirrorFollower();
  MirrorFollower(const MirrorFollower&) = delete;
  MirrorFollower& operator=(const MirrorFollower&) = delete;

  Status Sync();
  // The first mirror that failed (a filter the mirror refused), if any.
  std::optional<std::string> FirstFailure() const;
  // Mirrors made so far.
  uint64_t Mirrors() const;

 private:
  void Follow();
  Status MirrorNow();

  LeakLab& lab_;
  int inotify_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::optional<std::string> failure_;
  uint64_t mirrors_ = 0;
  std::thread thread_;
};

}  // namespace vantora::testing::leaklab
