// The connect operations registry: the in-memory book of the long connect operations a host run
// serves for pipe clients. It admits one operation at a time under a request key the client
// chose (the same key and payload find the same operation again), gives it a fresh random id,
// has its admission recorded durably before any work starts, and lets the client read its
// state, cancel it and close it (reconcile: stop what it left running, confirm the clean-up,
// record a closure). At host shutdown it cancels and waits for the operation and records its
// closure. The caller runs each operation's work and reports its end through the finish
// function handed out at the begin.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

// The report of one operation (JSON keys in this order).
struct ConnectOperationSnapshot {
  std::string operationId;
  std::string state;
  bool cancellationRequested = false;
  bool callbackFinished = false;
  bool cleanupVerified = false;
  bool cleanupInProgress = false;
  friend bool operator==(const ConnectOperationSnapshot&,
                         const ConnectOperationSnapshot&) = default;
};

// {"schema":1,"scope":"connect_operation",...,"vpnVerified":false}
Result<std::string> EncodeSnapshot(const ConnectOperationSnapshot& snapshot);

// What the registry records for each operation, by (request key, operation id).
using OperationRecordFn =
    std::function<Status(const Context&, const std::string& key, const std::string& id)>;
// Stops whatever the operation left running and confirms its clean-up.
using CleanupAuthorityFn = std::function<Status(const Context&, const std::string& id)>;

struct ConnectRecorders {
  // Makes the admission durable; runs with the registry lock held, before the begin returns.
  OperationRecordFn admission = nullptr;
  // Records the closure once the clean-up is confirmed.
  OperationRecordFn closure = nullptr;
  // The code of an admission that was not recorded.
  std::string admission_error = "proxy_admission_unconfirmed";
};

class ConnectOperations {
 public:
  static constexpr size_t kMaxKeys = 16;

  ConnectOperations() = default;
  explicit ConnectOperations(ConnectRecorders recorders) : recorders_(std::move(recorders)) {}
  ConnectOperations(const ConnectOperations&) = delete;
  ConnectOperations& operator=(const ConnectOperations&) = delete;

  struct Begun {
    std::string id;
    // Set only for a new operation: its context (ended by cancel, reconcile or close) and the
    // function its work calls once with its result.
    std::optional<Context> ctx;
    std::function<void(const Status&)> finish;
    bool created = false;
  };
  Result<Begun> BeginKeyed(const Context& parent, const std::string& key, std::string_view payload);
  Result<ConnectOperationSnapshot> LookupKey(const std::string& key);
  Result<ConnectOperationSnapshot> Snapshot(const std::string& id);
  Result<ConnectOperationSnapshot> RequestCancel(const std::string& id);
  Result<ConnectOperationSnapshot> Reconcile(const Context& ctx, const std::string& id,
                                             const CleanupAuthorityFn& authority);
  // Closes the registry for good, cancels the active operation and waits for it and for a
  // reconciliation in progress.
  Status CloseAndWait(const Context& ctx);
  // After CloseAndWait and the owner's own shutdown: records the closure of the operation that
  // still owns the registry.
  Status RecordJoinedShutdownClosure(const Context& ctx);
  // Strict shutdown: no begin after this.
  void SetStopping() { stopping_.store(true); }

  // The registry as a status answer sees it.
  struct View {
    bool closed = false;
    bool active = false;
    bool reconciling = false;
    bool finished = false;
    std::string state;
    std::string id;
  };
  View Current();
  // Runs `probe` for the active operation `id` while it has finished "completed", has no
  // cancellation requested, is not reconciling and has no other probe running; the probe runs on
  // a context of its own, without the registry lock, and a stop or close cancels it and waits
  // for it. Succeeds only if the probe succeeded, its context is still live and the operation is
  // still in that state afterwards; any other outcome is `refusal`.
  Status ProbeCompleted(const Context& ctx, const std::string& id,
                        const std::function<Status(const Context&)>& probe,
                        std::string_view refusal);

 private:
  struct Operation {
    std::string id;
    std::string request_key;
    Context ctx = Context::Background();
    std::shared_ptr<CancelScope> cancel;
    DoneSignal done;
    bool finished = false;
    bool cancel_requested = false;
    bool cleanup_verified = false;
    bool durable_admission = false;
    bool reconciling = false;
    std::optional<DoneSignal> reconcile_done;
    std::shared_ptr<CancelScope> reconcile_cancel;
    // The health probe running for the operation, if any.
    std::shared_ptr<CancelScope> probe_cancel;
    std::optional<DoneSignal> probe_done;
    std::string state;
  };
  struct KeyBinding {
    std::string id;
    std::string digest;
  };

  bool HasAdmissionRecorder() const { return static_cast<bool>(recorders_.admission); }
  Result<std::shared_ptr<Operation>> FindLocked(const std::string& id) const;
  ConnectOperationSnapshot SnapshotLocked(const Operation& op) const;
  void Finish(const std::shared_ptr<Operation>& op, const Status& result);
  Status RecordClosure(const Context& ctx, const Operation& op) const;

  const ConnectRecorders recorders_;
  std::mutex mu_;
  bool closed_ = false;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<Operation> active_;
  std::map<std::string, std::shared_ptr<Operation>> records_;
  std::vector<std::string> order_;
  std::map<std::string, KeyBinding> keys_;
};

}  // namespace vantora::host
