/*
 * Builds a throwaway installation around a real host process and controls that process for a test.
 * Start runs Prepare, which fills the temporary folder, signs the program copies and starts the
 * backend, and then Launch, which passes those paths, the pinned fingerprint and the port to the
 * host. The order is fixed because Launch reads what Prepare left in the members. Reap alone
 * stores the exit code; Launch, Stop and the destructor rely on it, so the process is collected
 * once and its result stays available.
 */
#include "ui/testing/test_service_host.h"

#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/winsign/signing.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/sessions.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/vuru/engine/xray_test_support.h"
#include "testing/httpserver/http_server.h"
#include "testing/support/eventually.h"
#include "testing/host/vuru_e2e_support.h"

namespace vantora::ui::testing {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// Launch's and Stop's error texts spell out 60 s themselves, so a change to either limit has to be
// made there too.
constexpr auto kServeLimit = 60s;
constexpr auto kStopLimit = 60s;

Error SetupError(const std::string& what) { return Error::WithText("test_host_setup", what); }

// ec carries the outcome of both steps, so the mode is set only after a good copy. 0755 replaces
// the source's mode: the test account, which does not own the copy, must still read and run it.
Status CopyExecutable(const fsys::path& from, const fsys::path& to) {
  std::error_code ec;
  fsys::copy_file(from, to, fsys::copy_options::overwrite_existing, ec);
  if (!ec) fsys::permissions(to, fsys::perms(0755), ec);
  if (ec) return SetupError("copy " + from.string() + ": " + ec.message());
  return OkStatus();
}

// Folders the test account passes through or reads: root's, readable by everyone.
Status MakeFolder(const fsys::path& path) {
  std::error_code ec;
  fsys::create_directories(path, ec);
  if (!ec) fsys::permissions(path, fsys::perms(0755), ec);
  if (ec) return SetupError("folder " + path.string() + ": " + ec.message());
  return OkStatus();
}

}  // namespace

std::string TestServiceHost::subscription_link() {
  return std::string(host::e2e::kSubscriptionLink);
}

// On an error the half-built host is destroyed on return: without a child the destructor has
// nothing to stop, and after a failed wait in Launch it ends the process that was started.
Result<std::unique_ptr<TestServiceHost>> TestServiceHost::Start(TestServiceHostOptions options) {
  std::unique_ptr<TestServiceHost> host(new TestServiceHost());
  if (Status prepared = host->Prepare(options); !prepared) return prepared.error();
  if (Status launched = host->Launch(options); !launched) return launched.error();
  return host;
}

Status TestServiceHost::Prepare(const TestServiceHostOptions& options) {
  if (std::getenv(platform::kMachineRootEnv) == nullptr) {
    return SetupError("no emulated machine root is set");
  }
  Result<platform::testing::Account> account = platform::testing::EnsureTestAccount();
  if (!account) return account.error();
  account_ = *account;
  // The account's desktop session: the host admits clients only from the interactive session
  // of the user the pipe serves.
  if (Status s = platform::SetSessionUser(1, platform::SidForUid(account_.uid)); !s) return s;

  const fsys::path root = dir_.path();
  for (const fsys::path& folder : {root / "install" / "engines", root / "ProgramData" / "Vantora",
                                   root / "keys", root / "record", root / "bin"}) {
    if (Status s = MakeFolder(folder); !s) return s;
  }
  token_ = root / "ProgramData" / "Vantora" / "host.token";
  // Written before Launch so the host finds them at its start. An entry named host.token would
  // satisfy Launch's wait before the host serves.
  for (const auto& [name, content] : options.data_files) {
    fs::TestTempDir::Write(token_.parent_path() / name, content);
  }

  // The client programs: the core and its module, signed as the options say.
  const fsys::path core = install() / "vantora-core";
  const fsys::path module = install() / "vantora-core-verbs.so";
  if (Status s = CopyExecutable(VANTORA_TEST_HOST_CORE, core); !s) return s;
  if (Status s = CopyExecutable(VANTORA_TEST_HOST_CORE_MODULE, module); !s) return s;
  // The pinned signer is made for each CoreSignature, since the host's command line takes its
  // fingerprint even when the copies are unsigned or signed by the other one.
  Result<winsign::Signer> pinned = winsign::MakeSelfSignedSigner(root / "keys", "pinned");
  if (!pinned) return pinned.error();
  pinned_sha256_ = pinned->cert_sha256;
  std::optional<winsign::Signer> signer;
  if (options.core == CoreSignature::kPinned) signer = *pinned;
  if (options.core == CoreSignature::kOtherSigner) {
    Result<winsign::Signer> other = winsign::MakeSelfSignedSigner(root / "keys", "other");
    if (!other) return other.error();
    signer = *other;
  }
  // Signing comes after copying because a detached signature covers the bytes as they stand;
  // replacing a copy later would invalidate it. With kNone the signer is empty and no signature is
  // written.
  if (signer) {
    for (const fsys::path& file : {core, module}) {
      if (Status s = winsign::SignDetached(file, signer->cert_pem, signer->key_pem); !s) return s;
    }
  }

  // The engine: the Xray TUN double answering the probes with certificates of a CA only the
  // host's probe round trusts.
  Result<vantora::testing::TestCa> probe_ca = vantora::testing::TestCa::Create("Probe CA");
  if (!probe_ca) return probe_ca.error();
  if (Status s = probe_ca->Save(root / "probe-ca.pem", root / "probe-ca.key"); !s) return s;
  vuru::testing::InstallXrayDouble(install() / "engines");
  vuru::testing::WriteText(install() / "engines" / "xray.double.json",
                           nlohmann::json{{"machine_root", platform::MachineRoot().string()},
                                          {"record_dir", engine_record().string()},
                                          {"ca_cert", (root / "probe-ca.pem").string()},
                                          {"ca_key", (root / "probe-ca.key").string()}}
                               .dump());

  // The subscription backend under both service domains, and the server it names resolved.
  Result<vantora::testing::HttpsTestServer> https =
      vantora::testing::HttpsTestServer::Start({"sub.vantora.app", "sub.vantora.net"});
  if (!https) return https.error();
  fs::TestTempDir::Write(root / "backend-ca.pem", https->ca.CertificatePem());
  backend_ = std::move(https->server);
  backend_port_ = backend_->port();
  backend_->Handle("GET", host::e2e::kSubscriptionPath,
                   vantora::testing::Reply::Text(200, host::e2e::SubscriptionProfile()));
  if (Status s = platform::namelookup::SetEmulatedAnswer(host::e2e::kServerHost,
                                                       {*netaddr::Address::Parse("203.0.113.7")});
      !s) {
    return s;
  }

  // The core as the desktop runs it: as the signed-in user, not as root.
  fs::TestTempDir::Write(
      core_command(), "#!/bin/sh\nexec /usr/bin/setpriv --reuid=" + std::to_string(account_.uid) +
                          " --regid=" + std::to_string(account_.gid) + " --clear-groups -- '" +
                          core.string() + "' \"$@\"\n");
  // In the script just written, exec replaces the shell and setpriv replaces itself in turn, so
  // signals and the exit status pass directly between caller and core. The path sits in single
  // quotes: it may hold spaces but no single quote. "$@" passes the arguments on unsplit.
  std::error_code ec;
  fsys::permissions(core_command(), fsys::perms(0755), ec);
  if (ec) return SetupError("core command: " + ec.message());
  return OkStatus();
}

Status TestServiceHost::Launch(const TestServiceHostOptions& host_options) {
  const fsys::path root = dir_.path();
  platform::SpawnOptions options;
  options.exe = VANTORA_TEST_SERVICE_HOST;
  // These carry no option names, so the host can tell them apart only by position; an entry added
  // or moved here needs the same change in the test host program.
  options.argv = {options.exe.string(),
                  token_.string(),
                  install().string(),
                  pinned_sha256_,
                  (root / "probe-ca.pem").string(),
                  (root / "backend-ca.pem").string(),
                  std::to_string(backend_port_)};
  options.environment_overrides = {
      {"VANTORA_PIPE_USER_SID", platform::SidForUid(account_.uid).ToString()},
      // The machine data folder the crash protection keeps its journal in.
      {"ProgramData", (root / "ProgramData").string()},
  };
  if (host_options.report_downloads) {
    options.environment_overrides["VANTORA_TEST_DOWNLOADS_DIR"] =
        host_options.report_downloads->string();
  }
  // Held open while the host runs: its end is the service wrapper's stop.
  options.stdin_mode = platform::StdinMode::kPipe;
  options.stdout_spec = {platform::OutputMode::kAppend, root / "host.out"};
  options.stderr_spec = {platform::OutputMode::kAppend, root / "host.err"};
  Result<platform::Child> child = platform::Spawn(Context::Background(), std::move(options));
  if (!child) return SetupError("start the host: " + child.error().Text());
  child_ = std::move(*child);

  // Serving once the token file exists; a host that ended first reports why.
  const bool serving = vantora::testing::Eventually(
      [&] { return fsys::exists(token_) || Reap().has_value(); }, kServeLimit);
  // The wait also ends when Reap finds the host gone, so the exit code is looked at before
  // serving; in the other order a dead host would pass as a serving one.
  if (exit_code_) {
    return SetupError("the host ended with " + std::to_string(*exit_code_) + ": " + Log());
  }
  if (!serving) return SetupError("the host did not serve within 60 s: " + Log());
  return OkStatus();
}

// A process can be collected only once, so the first result is cached and later calls return it
// without asking again. A failed TryWait counts as still running. Exit code 3 stays 3; death by
// SIGTERM, signal 15, gives 128 + 15 = 143, as shells report it.
std::optional<int> TestServiceHost::Reap() {
  if (exit_code_ || !child_.state()) return exit_code_;
  Result<std::optional<platform::ExitInfo>> reaped = platform::TryWait(child_);
  if (!reaped || !*reaped) return std::nullopt;
  const platform::ExitInfo* exit = &**reaped;
  exit_code_ = exit->signal != 0 ? 128 + exit->signal : exit->exit_code;
  return exit_code_;
}

void TestServiceHost::AnswerSubscription(int status, std::string body) {
  backend_->Handle("GET", host::e2e::kSubscriptionPath,
                   vantora::testing::Reply::Text(status, std::move(body)));
}

void TestServiceHost::StopSubscriptionBackend() { backend_->Stop(); }

std::string TestServiceHost::Log() const { return fs::TestTempDir::Read(dir_.path() / "host.err"); }

// Can be called again: once exit_code_ is set, Reap returns it, no signal is sent and the wait
// ends at once.
Result<int> TestServiceHost::Stop() {
  if (!child_.state()) return SetupError("the host was never started");
  if (!Reap()) IgnoreError(child_.Signal(SIGTERM));  // a host that just ended is reaped below
  if (!vantora::testing::Eventually([&] { return Reap().has_value(); }, kStopLimit)) {
    return SetupError("the host did not end within 60 s of TERM: " + Log());
  }
  return *exit_code_;
}

// A nonzero exit code is still a value, so only a failed Stop leads to the forced end. Wait then
// collects the process before the members go, which keeps dir_ in place until the host has ended.
TestServiceHost::~TestServiceHost() {
  if (child_.state() && !Stop()) {
    IgnoreError(child_.Terminate());
    IgnoreError(platform::Wait(child_, Context::Background()));
  }
}

}  // namespace vantora::ui::testing
