// The console's contract with the network host: the result record `HostStatus` with the records
// it carries, the interface `HostControl` every console control implements and the small
// optional interfaces the console tests for before it offers their actions.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "ui/console/console_task.h"

namespace vantora::ui::console {

struct StoredProfile {
  std::string id;
  std::string engine;
  std::string transport;
  bool operator==(const StoredProfile&) const = default;
};

// The host's report on the persistent protection rules: never without a blocker.
struct ProtectionSnapshot {
  std::string state;  // "disabled", "armed", "recovery_required" or "unknown"
  std::vector<std::string> blockers;
};

// The host's report on whether a managed tunnel could be admitted.
struct ManagedAdmission {
  bool admissionReady = false;  // exactly when there is no blocker
  std::vector<std::string> blockers;
};

// The result of every operation of the contract.
struct HostStatus {
  bool ok = false;
  std::optional<std::string> state = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::optional<std::string> profile = std::nullopt;  // the reply's profile re-encoded as JSON
  std::optional<std::vector<StoredProfile>> profiles = std::nullopt;
  std::optional<ManagedAdmission> admission = std::nullopt;
  std::optional<ProtectionSnapshot> protection = std::nullopt;

  static HostStatus Failed(std::string code) {
    return HostStatus{.ok = false, .error = std::move(code)};
  }
  static HostStatus Succeeded(std::string state) {
    return HostStatus{.ok = true, .state = std::move(state)};
  }
  bool HasError(std::string_view code) const { return error && *error == code; }
  bool HasState(std::string_view word) const { return state && *state == word; }
};

class HostControl {
 public:
  virtual ~HostControl() = default;
  virtual bool supported() const = 0;
  virtual Task<HostStatus> status() = 0;
  virtual Task<HostStatus> listProfiles() = 0;
  virtual Task<HostStatus> saveProfile(const QString& profileJson) = 0;
  virtual Task<HostStatus> loadProfile(const QString& profileId) = 0;
  virtual Task<HostStatus> validateProfile(const QString& profileJson) = 0;
  virtual Task<HostStatus> startProfile(const QString& profileJson) = 0;
  virtual Task<HostStatus> connectProfile(const QString& profileJson) = 0;
  virtual Task<HostStatus> healthRemote(const QString& profileJson) = 0;
  virtual Task<HostStatus> managedAdmission() = 0;
};

class VerifiedStopHostControl {
 public:
  virtual ~VerifiedStopHostControl() = default;
  virtual Task<HostStatus> stopAndVerify() = 0;
};

class ProtectionHostControl {
 public:
  virtual ~ProtectionHostControl() = default;
  virtual Task<HostStatus> protectionStatus() = 0;
};

// The word of a tracked operation's recovery read: "storage", "idle", "unknown", "closed",
// "cleanup", "active", "running", "service_changed", "orphan" or "unsupported".
struct ProxyRecoveryStatus {
  std::string value;
  bool operator==(const ProxyRecoveryStatus&) const = default;
  // The console's text for the word.
  QString label() const;
};

class ProxyRecoveryHostControl {
 public:
  virtual ~ProxyRecoveryHostControl() = default;
  virtual bool hasRecoveryRecord() const = 0;
  virtual Task<ProxyRecoveryStatus> recoveryStatus() = 0;
};

class ProxyClosureReleaseControl {
 public:
  virtual ~ProxyClosureReleaseControl() = default;
  virtual Task<HostStatus> releaseClosedRecoveryRecord() = 0;
};

class ConnectionHealthControl {
 public:
  virtual ~ConnectionHealthControl() = default;
  virtual bool canCheckHealth() const = 0;
};

class ConnectionAdmissionControl {
 public:
  virtual ~ConnectionAdmissionControl() = default;
  virtual bool canStart() const = 0;
};

// The console's text for a result (its error first, then its state).
QString connectionLabel(const HostStatus& status);

// The blocking text the console's start-up gate shows when the control could not be opened.
QString startupFailureText(const ConsoleError& error);

}  // namespace vantora::ui::console
