// The tracked proxy client: drives one durable proxy operation of the installed network service.
// It proves the service keeps durable operation records, stores a resume handle under a fresh
// idempotency key before it begins an operation, learns the operation's id, reads its state and
// health, stops it and proves it closed, and after a restart of either side releases the record
// only against the service's closure receipt or recovery proof. Every reply is compared with the
// host epoch of the service run that owns the operation, so a restarted service is detected
// instead of trusted. Runs on the UI thread; five in-flight slots keep its operations apart.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ui/console/console_task.h"
#include "ui/console/proxy_resume.h"
#include "ui/console/tracked_transport.h"

namespace vantora::ui::console {

// One connect operation report of the service.
struct ProxyOperationSnapshot {
  std::string operationId;
  std::string state;  // running, cancellation_requested, completed, failed_unconfirmed,
                      // cancelled_unconfirmed, cleanup_unconfirmed or closed
  bool callbackFinished = false;
  bool cancellationRequested = false;
  bool cleanupVerified = false;
  bool cleanupInProgress = false;

  bool closed() const {
    return state == "closed" && callbackFinished && cleanupVerified && !cleanupInProgress;
  }
};

// "invalid_operation_report" or "contradictory_operation_report" for a report that is not one.
Outcome<ProxyOperationSnapshot> ParseProxyOperationSnapshot(const nlohmann::json& value);

// The reply check of the tracked path, with the epoch the reply must carry when one is expected.
Outcome<void> CheckTrackedReply(const nlohmann::json& reply,
                                const std::optional<std::string>& epoch);

// A request key: 16 bytes of the system's secure random source as 32 lowercase hex digits.
std::string RandomRequestKey();

class TrackedProxyClient {
 public:
  using KeySource = std::function<std::string()>;

  // Loads the stored handle: none gives a fresh client, a handle a client holding its record.
  static Task<std::shared_ptr<TrackedProxyClient>> open(
      std::shared_ptr<TrackedProxyTransport> transport,
      std::shared_ptr<ProxyResumePersistence> persistence, KeySource keys = RandomRequestKey);

  Task<void> prepareDesktopService();
  Task<ProxyOperationSnapshot> begin(std::string profileJson);
  Task<ProxyOperationSnapshot> inspect();
  Task<ProxyOperationSnapshot> inspectReadOnly();
  Task<std::string> proxyState();
  Task<void> health(std::string profileJson);
  Task<void> healthCurrentOperation();
  bool canCheckHealth() const;
  std::optional<ProxyResumeHandle> pendingHandle() const;

  Task<ProxyOperationSnapshot> stop();
  Task<void> stopOrConfirmIdle();
  Task<void> releaseClosedRecord();

  bool holdsTicket() const { return ticket_ != nullptr; }
  bool storageFailed() const { return storage_failed_; }
  // No operation of the client is in flight.
  bool idle() const { return !begin_ && !stop_ && !release_ && !prepare_ && !confirm_; }
  const std::optional<std::string>& hostEpoch() const { return host_epoch_; }

  TrackedProxyClient(std::shared_ptr<TrackedProxyTransport> transport,
                     std::shared_ptr<ProxyResumePersistence> persistence, KeySource keys);

 private:
  struct Ticket {
    std::string hostEpoch;
    std::string requestKey;
    std::string beginParams;  // empty for a ticket rebuilt from a resume handle
    std::optional<std::string> operationId;
  };
  using TicketRef = std::shared_ptr<Ticket>;

  Task<std::string> Attach();
  Task<ProxyOperationSnapshot> OperationCall(TicketRef ticket, std::string method,
                                             nlohmann::ordered_json params);
  Task<ProxyOperationSnapshot> InspectTicket(TicketRef ticket);
  Task<std::string> StateRead(std::string epoch, TicketRef ticket);
  Task<void> StoreChange(bool save, ProxyResumeHandle handle);
  Task<void> RunStoreChange(Task<void> previous, bool save, ProxyResumeHandle handle);
  Task<void> PrepareBody();
  Task<ProxyOperationSnapshot> BeginBody(std::string profileJson);
  Task<ProxyOperationSnapshot> StopBody();
  Task<void> ConfirmIdleBody();
  Task<void> ReleaseBody();
  Task<void> SettleBegin();
  bool ReleaseInFlight() const { return release_.has_value(); }
  // The record changed, or a release began, since `ticket` was taken.
  bool Moved(const TicketRef& ticket) const { return ticket_ != ticket || ReleaseInFlight(); }
  static ProxyResumeHandle HandleOf(const Ticket& ticket);

  template <class T>
  Task<T> Hold(std::optional<Task<T>>& slot, Task<T> task) {
    slot = task;
    task.Then([&slot, task](const Outcome<T>&) {
      if (slot && *slot == task) slot.reset();
    });
    return task;
  }

  std::shared_ptr<TrackedProxyTransport> transport_;
  std::shared_ptr<ProxyResumePersistence> persistence_;
  KeySource keys_;
  std::optional<std::string> host_epoch_;
  TicketRef ticket_;
  std::optional<Task<ProxyOperationSnapshot>> begin_;
  std::optional<Task<ProxyOperationSnapshot>> stop_;
  std::optional<Task<void>> release_;
  std::optional<Task<void>> prepare_;
  std::optional<Task<void>> confirm_;
  Task<void> storage_chain_ = Task<void>::Ready({});
  bool storage_failed_ = false;
};

}  // namespace vantora::ui::console
