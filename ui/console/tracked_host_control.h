// The host control the diagnostics console receives: every proxy start is a durable tracked
// operation of the installed service (through one `TrackedProxyClient`), profile storage goes to
// the plain control it was opened over, and the plain start, the profile check and the managed
// tunnel admission are refused with fixed codes. No failure of the tracked path is thrown: each
// becomes a `HostStatus` with one code.
#pragma once

#include <memory>

#include "ui/console/host_control.h"
#include "ui/console/native_host_control.h"
#include "ui/console/tracked_proxy_client.h"

namespace vantora::ui::console {

inline constexpr std::chrono::seconds kStartReplyWait{50};
inline constexpr std::chrono::milliseconds kStartReplyPoll{250};

class TrackedProxyHostControl final : public HostControl,
                                      public VerifiedStopHostControl,
                                      public ProxyRecoveryHostControl,
                                      public ProxyClosureReleaseControl,
                                      public ConnectionHealthControl,
                                      public ConnectionAdmissionControl {
 public:
  TrackedProxyHostControl(std::shared_ptr<TrackedProxyClient> client,
                          std::shared_ptr<NativeHostControl> native, const ConsoleClock& clock);

  // A facade over the control's tracked client.
  static Task<std::shared_ptr<TrackedProxyHostControl>> open(
      std::shared_ptr<NativeHostControl> native);
  // `open`, then the client prepares the desktop service; its failure is this one's.
  static Task<std::shared_ptr<TrackedProxyHostControl>> openDesktop(
      std::shared_ptr<NativeHostControl> native);

  bool supported() const override { return true; }
  Task<HostStatus> status() override;
  Task<HostStatus> listProfiles() override { return native_->listProfiles(); }
  Task<HostStatus> saveProfile(const QString& profileJson) override {
    return native_->saveProfile(profileJson);
  }
  Task<HostStatus> loadProfile(const QString& profileId) override {
    return native_->loadProfile(profileId);
  }
  Task<HostStatus> validateProfile(const QString&) override {
    return Task<HostStatus>::Ready(HostStatus::Failed("validation_unavailable_in_tracked_mode"));
  }
  Task<HostStatus> startProfile(const QString&) override {
    return Task<HostStatus>::Ready(HostStatus::Failed("verified_connect_required"));
  }
  Task<HostStatus> connectProfile(const QString& profileJson) override;
  Task<HostStatus> healthRemote(const QString& profileJson) override;
  Task<HostStatus> managedAdmission() override {
    return Task<HostStatus>::Ready(HostStatus::Failed("proxy_only_mode"));
  }
  Task<HostStatus> stopAndVerify() override;
  bool hasRecoveryRecord() const override { return client_->holdsTicket(); }
  Task<ProxyRecoveryStatus> recoveryStatus() override;
  Task<HostStatus> releaseClosedRecoveryRecord() override;
  bool canCheckHealth() const override { return client_->canCheckHealth(); }
  bool canStart() const override {
    return !service_unconfirmed_ && !client_->holdsTicket() && client_->idle();
  }

  const TrackedProxyClient& client() const { return *client_; }

  // The facade's code for a failure of the tracked path, with the fallback for foreign ones.
  std::string FailureCode(const ConsoleError& error, std::string_view fallback) const;

 private:
  Task<HostStatus> ConnectBody(std::string profile);

  std::shared_ptr<TrackedProxyClient> client_;
  std::shared_ptr<NativeHostControl> native_;
  const ConsoleClock& clock_;
  bool service_unconfirmed_ = false;
  uint64_t stop_generation_ = 0;
};

}  // namespace vantora::ui::console
