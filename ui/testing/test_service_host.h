// Test support: a serving service host for tests of the desktop programs. The test host program
// (the service host's own run) serves a test install folder holding a copy of the core program
// and its verb module, signed with a certificate made here and pinned on the host's command
// line; its VPN session runs the Xray TUN double as its engine and fetches the subscription from
// a loopback HTTPS backend. The client runs the copy as a second local account, as the desktop
// does. Needs root and an emulated machine root (VANTORA_MACHINE_ROOT, e.g. ScopedMachineRoot).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/process/spawn.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::testing {
class HttpServer;
}  // namespace vantora::testing

namespace vantora::ui::testing {

// How the install folder's copy of the core program is signed.
enum class CoreSignature {
  kPinned,       // with the certificate the host pins: admitted
  kNone,         // not at all: refused
  kOtherSigner,  // with another certificate made here: refused
};

struct TestServiceHostOptions {
  CoreSignature core = CoreSignature::kPinned;
  // Files the host finds in its data folder when it starts (name → content), such as a journal
  // an earlier run left.
  std::map<std::string, std::string> data_files = {};
  // The folder the host's support reports go to in place of the client's Downloads.
  std::optional<std::filesystem::path> report_downloads = std::nullopt;
};

class TestServiceHost {
 public:
  // Lays out the folders, starts the host and returns once it serves (its token file exists),
  // or the reason it did not, with the host's error output.
  static Result<std::unique_ptr<TestServiceHost>> Start(TestServiceHostOptions options = {});
  // Stops the host when it still runs (TERM, then KILL after 60 s) and removes the folders.
  ~TestServiceHost();
  TestServiceHost(const TestServiceHost&) = delete;
  TestServiceHost& operator=(const TestServiceHost&) = delete;

  // The program a client runs as its core (VANTORA_CORE_EXECUTABLE of the desktop program): it
  // starts the install folder's copy, with the arguments it was given, as the test account.
  std::filesystem::path core_command() const { return dir_.path() / "bin" / "core-as-user"; }
  // The host's token file (VANTORA_HOST_TOKEN_FILE); its folder is the host's data folder.
  std::filesystem::path token_file() const { return token_; }
  std::filesystem::path install() const { return dir_.path() / "install"; }
  // What the engine double records: "pid", "up" once its adapter came up, "ended" with "break"
  // or "terminate" when it ended on its own after taking the adapter away.
  std::filesystem::path engine_record() const { return dir_.path() / "record"; }
  // A subscription link the backend serves and the desktop accepts.
  static std::string subscription_link();
  const platform::testing::Account& account() const { return account_; }
  // Everything the host wrote to its standard error so far.
  std::string Log() const;

  // What the subscription backend answers from now on for the subscription link: `status` with
  // `body` (the profile, at first).
  void AnswerSubscription(int status, std::string body);
  // The subscription backend stops: its port takes no more connections.
  void StopSubscriptionBackend();

  // TERM, then waits up to 60 s for the host to end: its exit code (128 + signal when a signal
  // ended it), or an error when it is still running.
  Result<int> Stop();

 private:
  TestServiceHost() = default;
  Status Prepare(const TestServiceHostOptions& options);
  Status Launch(const TestServiceHostOptions& options);
  // The exit code once the host has ended; nothing while it runs.
  std::optional<int> Reap();

  platform::testing::ScopedTempDir dir_;
  platform::testing::Account account_{};
  std::filesystem::path token_;
  std::string pinned_sha256_;
  std::unique_ptr<vantora::testing::HttpServer> backend_;
  uint16_t backend_port_ = 0;
  platform::Child child_;  // its standard input stays open while it runs
  std::optional<int> exit_code_;
};

}  // namespace vantora::ui::testing
