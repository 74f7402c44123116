// The host's network control: the handler of the twelve `network_` methods and the owner of the
// network lifecycle lock that keeps every change of the machine's network apart (labs, profile
// engine operations, tunnel connects and stops). Nothing waits for the lock: every user takes
// it by try-lock and answers "busy" at once when it is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/host/controller.h"
#include "client/runtime/host/task_group.h"
#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

inline constexpr std::string_view kNetworkOperationBusy = "network_operation_busy";
inline constexpr std::chrono::seconds kLabBudget{40};

// The lifecycle lock: held or free, taken only when free at once. Any thread may give it back,
// since a lab task releases the lock its start method took.
class NetworkLifecycleLock {
 public:
  bool TryLock() { return !held_.exchange(true); }
  void Unlock() { held_.store(false); }

 private:
  std::atomic<bool> held_{false};
};

// A taken lifecycle lock, given back on every way out of its scope unless handed on.
class HeldLock {
 public:
  explicit HeldLock(NetworkLifecycleLock& lock) : lock_(&lock) {}
  ~HeldLock() {
    if (lock_ != nullptr) lock_->Unlock();
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  void HandOn() { lock_ = nullptr; }

 private:
  NetworkLifecycleLock* lock_;
};

// What one diagnostic lab returns: its own report document and whether it says success.
struct LabReport {
  bool success = false;
  std::string document;
};
using LabRunner = std::function<LabReport(const Context&)>;

// The managed tunnel's admission report, passed on with the host's own blockers added.
struct AdmissionReport {
  bool admission_ready = false;
  bool vpn_enabled = false;
  std::vector<std::string> blockers{};
  // Appends `code` once and makes the report not ready; an empty code is ignored.
  void AddBlocker(std::string_view code);
};

// The protected tunnel's status.
struct ProtectionStatus {
  std::string state = "unknown";
  bool activation_allowed = false;
  bool vpn_verified = false;
  std::vector<std::string> blockers{};
};

// The report of a route journal reconciliation, with its blocker and error.
struct ReconcileOutcome {
  std::string document{};
  std::string blocker{};
  Status status = OkStatus();
};

struct NetworkControlFunctions {
  // The seven lab runners; a lab without a runner is not offered.
  LabRunner run = nullptr;
  LabRunner run_held = nullptr;
  LabRunner run_packet = nullptr;
  LabRunner run_round_trip = nullptr;
  LabRunner run_udp = nullptr;
  LabRunner run_dns = nullptr;
  LabRunner run_dns_hijack = nullptr;
  // May the network be changed now: a non-empty code refuses.
  GuardFn guard = nullptr;
  // Is the network idle (the engines, and once bound the VPN session).
  std::function<bool()> idle = nullptr;
  // The recovery inspection document.
  std::function<Result<std::string>(const Context&)> inspect = nullptr;
  std::function<ReconcileOutcome(const Context&)> reconcile = nullptr;
  std::function<AdmissionReport(const Context&)> admission = nullptr;
  bool managed_tun_enabled = false;
  std::function<ProtectionStatus(const Context&)> protection = nullptr;
};

class NetworkControl {
 public:
  // `clock` times the labs' 40 s budget.
  explicit NetworkControl(NetworkControlFunctions functions, Clock& clock = Clock::System());
  NetworkControl(const NetworkControl&) = delete;
  NetworkControl& operator=(const NetworkControl&) = delete;
  ~NetworkControl();

  // The JSON document of one network method; an error becomes the server's failure reply.
  Result<std::string> Call(const Context& ctx, std::string_view method);

  // Marks the control closing (one way), cancels a running lab and waits until it has ended.
  void Close();

  // The guard and idle functions, replaced once the VPN session is bound; read at each call.
  void SetGuard(GuardFn guard);
  void SetIdle(std::function<bool()> idle);
  GuardFn Guard();
  std::function<bool()> IdleTest();
  // Once true, stays true: the host is stopping.
  bool Closing();
  // Sets the closing flag alone (a running lab goes on): the tracked proxy's shutdown stops
  // new network work before it waits for the lifecycle lock.
  void MarkClosing();

  // A profile operation taken under the lifecycle lock, refused while closing or by `guard`.
  ProfileOpFn GuardedProfileOperation(ProfileGuardFn guard, ProfileOpFn operation);
  // The record's guard as a profile guard, read at the moment of each call.
  ProfileGuardFn DefaultProfileGuard();
  // A tunnel connect under the lock, the closing check and the current guard.
  std::function<Result<std::string>(const Context&, const Profile&)> SessionOperation(
      std::function<Result<std::string>(const Context&, const Profile&)> operation);
  // A stop under the lock only.
  std::function<Status(const Context&, const std::string&)> StopOperation(
      std::function<Status(const Context&, const std::string&)> operation);

  NetworkLifecycleLock& lifecycle() { return lifecycle_; }

 private:
  Result<std::string> ProtectionStatusReply(const Context& ctx);
  std::string LabStatusReply();
  Result<std::string> Admission(const Context& ctx);
  Result<std::string> Reconcile(const Context& ctx);
  // Hands `held` on to the lab task once the lab starts.
  Result<std::string> StartLab(const Context& ctx, std::string_view method, HeldLock& held);
  // Refused by closing (error) or the guard (code); empty when the work may go on.
  Result<std::string> Refusal(const Context& ctx);

  NetworkControlFunctions functions_;
  Clock& clock_;
  NetworkLifecycleLock lifecycle_;

  std::mutex mu_;  // guards the fields below
  bool closing_ = false;
  std::optional<CancelScope> cancel_;  // the running lab's deadline
  std::optional<DoneSignal> done_;     // fired when the last started lab has ended
  std::string state_;                  // "", "running", "completed" or "failed"
  std::string id_;
  std::optional<std::string> report_;

  TaskGroup labs_;
};

}  // namespace vantora::host
