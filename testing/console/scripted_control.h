// Host controls for the console's lifecycle tests: every start, stop and release returns a task
// the test completes itself (a result, or a failure), and every call is counted. `PlainControl`
// has only the verified stop; `ReleasingControl` also has the faces of the tracked facade (its
// recovery reads complete from `pending_recovery`); `ProtectionControl` the direct control's
// protection read.
#pragma once

#include <deque>
#include <map>
#include <string>

#include "ui/console/host_control.h"

namespace vantora::ui::console::testing {

class PlainControl : public HostControl, public VerifiedStopHostControl {
 public:
  std::map<std::string, int> calls;
  std::map<std::string, std::deque<TaskSource<HostStatus>>> pending;

  // Completes the oldest pending call of `operation`.
  void Complete(const std::string& operation, Outcome<HostStatus> outcome) {
    TaskSource<HostStatus> source = pending[operation].front();
    pending[operation].pop_front();
    source.Settle(std::move(outcome));
  }

  bool supported() const override { return true; }
  Task<HostStatus> status() override { return Pending("status"); }
  Task<HostStatus> listProfiles() override { return Pending("listProfiles"); }
  Task<HostStatus> saveProfile(const QString&) override { return Pending("saveProfile"); }
  Task<HostStatus> loadProfile(const QString&) override { return Pending("loadProfile"); }
  Task<HostStatus> validateProfile(const QString&) override { return Pending("validateProfile"); }
  Task<HostStatus> startProfile(const QString&) override { return Pending("startProfile"); }
  Task<HostStatus> connectProfile(const QString&) override { return Pending("connectProfile"); }
  Task<HostStatus> healthRemote(const QString&) override { return Pending("healthRemote"); }
  Task<HostStatus> managedAdmission() override { return Pending("managedAdmission"); }
  Task<HostStatus> stopAndVerify() override { return Pending("stopAndVerify"); }

 protected:
  Task<HostStatus> Pending(const std::string& operation) {
    ++calls[operation];
    TaskSource<HostStatus> source;
    pending[operation].push_back(source);
    return source.task();
  }
};

class ReleasingControl final : public PlainControl,
                               public ProxyRecoveryHostControl,
                               public ProxyClosureReleaseControl,
                               public ConnectionAdmissionControl,
                               public ConnectionHealthControl {
 public:
  bool can_start = true;
  bool can_check_health = false;
  bool has_record = false;
  std::deque<TaskSource<ProxyRecoveryStatus>> pending_recovery;

  Task<HostStatus> releaseClosedRecoveryRecord() override {
    return Pending("releaseClosedRecoveryRecord");
  }
  bool hasRecoveryRecord() const override { return has_record; }
  Task<ProxyRecoveryStatus> recoveryStatus() override {
    ++calls["recoveryStatus"];
    pending_recovery.emplace_back();
    return pending_recovery.back().task();
  }
  bool canStart() const override { return can_start; }
  bool canCheckHealth() const override { return can_check_health; }
};

// The plain control with the protection read of the direct host control.
class ProtectionControl final : public PlainControl, public ProtectionHostControl {
 public:
  Task<HostStatus> protectionStatus() override { return Pending("protectionStatus"); }
};

}  // namespace vantora::ui::console::testing
