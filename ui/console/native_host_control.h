// The console's direct host control: one `vantora-core --request <verb>` child per operation,
// against the installed service when its token file exists and answers, else against a private
// `vantora-core --host` child this control starts and owns. The private host's token file lives
// in a fresh owner-only folder of the user's own with a random name, and it counts as present
// only while it is a plain file of the user's own, so no other account can plant or redirect it.
#pragma once

#include <QProcess>
#include <QString>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "ui/console/host_control.h"

namespace vantora::ui::console {

class TrackedProxyClient;

inline constexpr qint64 kMaxHostReportBytes = 131072;
inline constexpr qsizetype kMaxProfileBytes = 65536;
inline constexpr std::chrono::seconds kHostStartWait{5};
inline constexpr std::chrono::milliseconds kHostStartPoll{50};

// The result of a reply and the exit code of its child, or the reply's format failure.
Outcome<HostStatus> BuildHostStatus(const nlohmann::json& reply, int exit_code);

class NativeHostControl : public HostControl,
                          public VerifiedStopHostControl,
                          public ProtectionHostControl {
 public:
  struct Options {
    // The core program; empty: the one beside the running program.
    std::filesystem::path executable = {};
    // The installed service's token file; empty: <ProgramData>/Vantora/host.token.
    std::filesystem::path service_token = {};
    // Where private hosts' folders are made; empty: the user's local application data folder.
    std::filesystem::path private_root = {};
    ConsoleClock* clock = nullptr;  // null: the system clock
  };

  NativeHostControl();
  explicit NativeHostControl(Options options);
  ~NativeHostControl() override;

  bool supported() const override { return true; }
  Task<HostStatus> status() override;
  Task<HostStatus> listProfiles() override;
  Task<HostStatus> saveProfile(const QString& profileJson) override;
  Task<HostStatus> loadProfile(const QString& profileId) override;
  Task<HostStatus> validateProfile(const QString& profileJson) override;
  Task<HostStatus> startProfile(const QString& profileJson) override;
  Task<HostStatus> connectProfile(const QString& profileJson) override;
  Task<HostStatus> healthRemote(const QString& profileJson) override;
  Task<HostStatus> managedAdmission() override;
  Task<HostStatus> protectionStatus() override;
  Task<HostStatus> stopAndVerify() override;

  // The tracked client over the installed service (its transport and the resume store).
  Task<std::shared_ptr<TrackedProxyClient>> createTrackedProxyClient();

  // The core program, or "runtime_not_packaged".
  Outcome<std::filesystem::path> Executable() const;
  // The installed service's token file, or "program_data_unavailable".
  Outcome<std::filesystem::path> ServiceTokenPath() const;
  // The token file of the host in use, if any.
  const std::optional<std::filesystem::path>& tokenFile() const { return token_file_; }
  bool hasPrivateHost() const { return host_process_ != nullptr; }
  ConsoleClock& clock() const { return *clock_; }

 private:
  struct Call {
    std::string verb;
    std::optional<QByteArray> input = std::nullopt;  // nothing: standard input closed at once
    std::optional<std::filesystem::path> token = std::nullopt;
    std::optional<QString> profile_id = std::nullopt;
  };
  Task<void> EnsureHost();
  Task<void> StartPrivateHost(std::filesystem::path executable);
  // Coroutines take their arguments by reference and copy them before they first wait: GCC 12
  // destroys a braced argument of a coroutine twice.
  Task<HostStatus> Request(const Call& call);
  Task<HostStatus> WithHost(const Call& call);
  // The size check first, before anything starts; then the request on a host.
  Task<HostStatus> ProfileOnHost(std::string verb, QString profile);
  void KillHost();

  Options options_;
  ConsoleClock* clock_;
  std::unique_ptr<QProcess> host_process_;
  std::optional<std::filesystem::path> host_folder_;
  std::optional<std::filesystem::path> token_file_;
};

// Whether the private host's token file is ready: a plain file (no link) of the user's own.
bool PrivateTokenReady(const std::filesystem::path& token);

}  // namespace vantora::ui::console
