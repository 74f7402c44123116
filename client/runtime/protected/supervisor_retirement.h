// The service parent's side of the protected host token. The child publishes `host.token`; the
// parent captures that file's identity under pinned folders while the child serves, proves on
// demand that the very file is still there with the launch token in it, and once the child has
// exited deletes exactly that file, releases its pins and proves the name is gone. The
// supervisor retirement wraps this witness with the parent's authority checks (child live, child
// exited, crash guard baseline). Every failure is ErrProtectedSupervisor.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/protected/bootstrap.h"
#include "client/runtime/protected/token_publication.h"

namespace vantora::protecteddeploy {

class ProtectedSupervisorWitness {
 public:
  virtual ~ProtectedSupervisorWitness() = default;
  virtual Status Verify(const Context& ctx) = 0;
  virtual Status Retire(const Context& ctx) = 0;
};

// Proves and finally removes the file a publication describes, without ever publishing it.
class ProtectedSupervisorTokenWitness : public ProtectedSupervisorWitness {
 public:
  // Pins the folders of an untouched publication and records the identity of the file found at
  // its path after checking it like the publication checks its own. The witness comes back also
  // when the capture failed (holding whatever it pinned).
  static ProtectedAcquired<ProtectedSupervisorTokenWitness> Capture(
      const Context& ctx, std::shared_ptr<ProtectedTokenPublication> publication);

  // The captured file is still at the path, unchanged, with the expected content.
  Status Verify(const Context& ctx) override;
  // Deletes the captured file through a handle (a file the child already removed is accepted),
  // releases every pin and proves the name is gone. Runs once; a second call after success
  // succeeds at once.
  Status Retire(const Context& ctx) override;

 private:
  explicit ProtectedSupervisorTokenWitness(std::shared_ptr<ProtectedTokenPublication> p)
      : p_(std::move(p)) {}
  Status OpenAndVerify(bool capture);
  Status PathIdentity();
  Status CloseLeaf();
  Status ClosePins();

  std::mutex mu_;
  std::shared_ptr<ProtectedTokenPublication> p_;
  bool captured_ = false;
  bool retire_attempted_ = false;
  bool retired_ = false;
  // A close was started and not shown to succeed: nothing is opened or closed again.
  bool close_unconfirmed_ = false;
};

// The parent's three authority checks, all required.
struct ProtectedSupervisorAuthority {
  std::function<Status(const Context&)> live;
  std::function<Status(const Context&)> exited;
  std::function<Status(const Context&)> baseline;
};

class ProtectedSupervisorRetirement {
 public:
  using CaptureFn = std::function<ProtectedAcquired<ProtectedSupervisorWitness>(const Context&)>;

  ProtectedSupervisorRetirement(ProtectedSupervisorAuthority authority, CaptureFn capture)
      : a_(std::move(authority)), capture_(std::move(capture)) {}

  // Live while the child runs, then captures and verifies the witness and proves the child still
  // live. Runs once; a failure is final.
  Status Capture(const Context& ctx);
  // After the child exited: exited and baseline, the witness's retirement, exited and baseline
  // again. Runs once; a second call after success succeeds at once.
  Status Retire(const Context& ctx);

  // Held by Capture and Retire for their whole run, and by the parent's readiness check.
  std::mutex& mu() { return mu_; }
  // Captured, not failed, and not yet being retired; the caller holds mu().
  bool ReadyLocked() const {
    return captured_ && !capture_failed_ && !retire_attempted_ && !retired_;
  }
  std::shared_ptr<ProtectedSupervisorWitness> witness() const { return witness_; }

 private:
  std::mutex mu_;
  ProtectedSupervisorAuthority a_;
  CaptureFn capture_;
  std::shared_ptr<ProtectedSupervisorWitness> witness_;
  bool capture_attempted_ = false;
  bool captured_ = false;
  bool capture_failed_ = false;
  bool retire_attempted_ = false;
  bool retired_ = false;
};

// The parent's retirement of the child's token: `token` is the launch token's 64 lower-case
// hexadecimal characters and `caller` the sealed owner's SID; the expected file is described
// with PrepareServiceProtectedToken. Its Live check is behind the deployment switch: while the
// switch is set it answers ErrProtectedSupervisor without asking the child, so Capture fails.
Result<std::shared_ptr<ProtectedSupervisorRetirement>> PrepareServiceProtectedSupervisorRetirement(
    const std::filesystem::path& data_folder, std::string_view token, std::string_view caller,
    ProtectedSupervisorAuthority authority);

}  // namespace vantora::protecteddeploy
