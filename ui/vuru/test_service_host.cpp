/*
 * Sets up and runs a service host as a child process for integration tests, with the things it
 * needs around it. Start runs Prepare and then Launch, and the order matters: Prepare fills the
 * folders, certificates, backend port and account that Launch turns into arguments and
 * environment. The token file is the readiness signal, so Launch polls for it while also watching
 * for an early exit. Reap is the one place that stores the exit code, and Launch, Stop and the
 * destructor all rely on it.
 */
#include "ui/vuru/test_service_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "client/runtime/host/vuru_e2e_support.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/winsign/signing.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/sessions.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/resolver/emulated_answers.h"
#include "client/runtime/vuru/engine/xray_test_support.h"
#include "testing/httpserver/http_server.h"
#include "testing/support/eventually.h"

namespace vantora::ui::testing {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// The messages in Launch and Stop spell out 60 s, so change them together with these limits.
constexpr auto kServeLimit = 60s;
constexpr auto kStopLimit = 60s;

Error SetupError(const std::string& what) { return Error::WithText("test_host_setup", what); }

// The mode is set explicitly so that the test account, which is neither owner nor root, can read
// and run the copy.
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

// When either step fails, the early return destroys the half-built host, and its destructor ends a
// child that Launch had already forked.
Result<std::unique_ptr<TestServiceHost>> TestServiceHost::Start(TestServiceHostOptions options) {
  std::unique_ptr<TestServiceHost> host(new TestServiceHost());
  if (Status prepared = host->Prepare(options); !prepared) return prepared.error();
  if (Status launched = host->Launch(); !launched) return launched.error();
  return host;
}

Status TestServiceHost::Prepare(const TestServiceHostOptions& options) {
  // Checked before anything is touched, since the steps below change machine state such as the
  // session user. The child inherits this variable through the environment Launch copies.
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
  // Only the path is fixed here. The file must not exist yet, because Launch takes its appearance
  // as proof that the host is serving.
  token_ = root / "ProgramData" / "Vantora" / "host.token";

  // The client programs: the core and its module, signed as the options say.
  const fsys::path core = install() / "vantora-core";
  const fsys::path module = install() / "vantora-core-verbs.so";
  if (Status s = CopyExecutable(VANTORA_TEST_HOST_CORE, core); !s) return s;
  if (Status s = CopyExecutable(VANTORA_TEST_HOST_CORE_MODULE, module); !s) return s;
  Result<winsign::Signer> pinned = winsign::MakeSelfSignedSigner(root / "keys", "pinned");
  if (!pinned) return pinned.error();
  // The host gets this pin whichever signature the options choose, so an unsigned core or one
  // signed by the other certificate is measured against the same expectation.
  pinned_sha256_ = pinned->cert_sha256;
  // Stays empty for an unsigned core, and the signing step is then skipped.
  std::optional<winsign::Signer> signer;
  if (options.core == CoreSignature::kPinned) signer = *pinned;
  if (options.core == CoreSignature::kOtherSigner) {
    Result<winsign::Signer> other = winsign::MakeSelfSignedSigner(root / "keys", "other");
    if (!other) return other.error();
    signer = *other;
  }
  // Signing comes after the copies are in place: a file overwritten later would no longer match
  // its signature.
  if (signer) {
    for (const fsys::path& file : {core, module}) {
      if (Status s = winsign::SignDetached(file, signer->cert_pem, signer->key_pem); !s) return s;
    }
  }

  // The engine: the Xray TUN double answering the probes with certificates of a CA only the
  // host's probe round trusts.
  Result<vantora::testing::TestCa> probe_ca = vantora::testing::TestCa::Create("Probe CA");
  if (!probe_ca) return probe_ca.error();
  // Saved as files because two processes read them by path: the engine double gets certificate and
  // key to issue its answers, the host gets the certificate alone.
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
  // The server is kept as a member so that it goes on answering while the host runs. Its port is
  // known only after the start, so it travels to the host as an argument.
  backend_ = std::move(https->server);
  backend_port_ = backend_->port();
  backend_->Handle("GET", host::e2e::kSubscriptionPath,
                   vantora::testing::Reply::Text(200, host::e2e::SubscriptionProfile()));
  if (Status s = platform::resolver::SetEmulatedAnswer(host::e2e::kServerHost,
                                                       {*netaddr::Address::Parse("203.0.113.7")});
      !s) {
    return s;
  }

  // The core as the desktop runs it: as the signed-in user, not as root.
  fs::TestTempDir::Write(
      core_command(), "#!/bin/sh\nexec /usr/bin/setpriv --reuid=" + std::to_string(account_.uid) +
                          " --regid=" + std::to_string(account_.gid) + " --clear-groups -- '" +
                          core.string() + "' \"$@\"\n");
  // The transport starts this script as a program, so it needs the execute bit. Its exec replaces
  // the shell, and "$@" passes the arguments on unchanged: called with --request host_identity,
  // the core receives just those two.
  std::error_code ec;
  fsys::permissions(core_command(), fsys::perms(0755), ec);
  if (ec) return SetupError("core command: " + ec.message());
  return OkStatus();
}

Status TestServiceHost::Launch() {
  const fsys::path root = dir_.path();
  // The arguments are positional, so their order has to match what the host program reads.
  const std::vector<std::string> args = {VANTORA_TEST_SERVICE_HOST,
                                         token_.string(),
                                         install().string(),
                                         pinned_sha256_,
                                         (root / "probe-ca.pem").string(),
                                         (root / "backend-ca.pem").string(),
                                         std::to_string(backend_port_)};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Inherited entries are dropped, not just followed by new ones: with duplicates, a lookup that
    // stops at the first match would return the old value. The "=" in the prefix keeps longer
    // names that merely begin the same way.
    if (entry.starts_with("VANTORA_PIPE_USER_SID=") || entry.starts_with("ProgramData=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("VANTORA_PIPE_USER_SID=" + platform::SidForUid(account_.uid).ToString());
  // The machine data folder the crash protection keeps its journal in.
  env.push_back("ProgramData=" + (root / "ProgramData").string());

  // These arrays point into args and env, so neither vector may change from here on. They are
  // built before the fork, which leaves the child nothing to allocate.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string out = (root / "host.out").string();
  const std::string err = (root / "host.err").string();

  int in[2];
  // Close-on-exec drops both original ends in the host, while the copy dup2 puts on standard input
  // survives.
  if (::pipe2(in, O_CLOEXEC) != 0) return SetupError("pipe");
  pid_ = ::fork();
  if (pid_ < 0) return SetupError("fork");
  // The child leaves through _exit, which skips the exit handlers and buffered output inherited
  // from the test process. Code 126 means the redirection failed and 127 that the program could
  // not be executed; Reap reports both like the host's own codes.
  if (pid_ == 0) {
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0 || err_fd < 0 || ::dup2(in[0], STDIN_FILENO) < 0 ||
        ::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  // Held open until the destructor, so the host does not see end of input on its standard input
  // while it runs.
  input_ = in[1];

  // Serving once the token file exists; a host that ended first reports why.
  const bool serving = vantora::testing::Eventually(
      [&] { return fsys::exists(token_) || Reap().has_value(); }, kServeLimit);
  // Tested before serving, because the wait also succeeds when the host has exited.
  if (exit_code_) {
    return SetupError("the host ended with " + std::to_string(*exit_code_) + ": " + Log());
  }
  if (!serving) return SetupError("the host did not serve within 60 s: " + Log());
  return OkStatus();
}

// Does not block, so it can be polled. The code is cached because a child can be waited for only
// once; later calls return the stored value without touching the pid.
std::optional<int> TestServiceHost::Reap() {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done != pid_) return std::nullopt;
  // Death by signal follows the shell convention: SIGKILL, 9, gives 137, and an exit with 3 stays
  // 3.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

std::string TestServiceHost::Log() const { return fs::TestTempDir::Read(dir_.path() / "host.err"); }

// May be called again after the host has ended and then returns the same code. A non-zero code is
// still a successful result here; judging it is up to the caller.
Result<int> TestServiceHost::Stop() {
  if (pid_ <= 0) return SetupError("the host was never started");
  // Reaping first avoids signalling a pid that has already been collected and may belong to
  // another process.
  if (!Reap()) ::kill(pid_, SIGTERM);
  if (!vantora::testing::Eventually([&] { return Reap().has_value(); }, kStopLimit)) {
    return SetupError("the host did not end within 60 s of TERM: " + Log());
  }
  return *exit_code_;
}

TestServiceHost::~TestServiceHost() {
  // A test that stopped the host itself passes through at once. Otherwise this can take the full
  // stop limit before SIGKILL, and the blocking wait then collects the child so that no zombie
  // stays behind.
  if (pid_ > 0 && !Stop()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Closed last, so the host is ended by the signal and not by its input running out.
  if (input_ >= 0) ::close(input_);
}

}  // namespace vantora::ui::testing
