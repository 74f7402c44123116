// The session client against real hosts: every request is a run of the real
// `vantora-core --request`, relayed over the host's pipe, in a private machine root. The
// user-level host offers no VPN session; the service host (the test host program over a test
// install folder) serves one and admits only the signed copy of the core in that folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/platform/filesec/sidecar_emulated.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/pipe/pipe_server.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/eventually.h"
#include "testing/support/root.h"
#include "ui/testing/qt_wait.h"
#include "ui/testing/test_service_host.h"
#include "ui/testing/vuru_test_support.h"
#include "ui/vuru/vuru_vpn_service.h"

namespace vantora::ui::vuru {
namespace {

using ui::testing::WaitUntil;
using testing::Q;

// `vantora-core --host` with its token in a private folder; stopped with TERM at the end. As the
// console starts it, it runs as the signed-in user, and so do its clients: on a test run as root
// (the local system account here, whose host admits only the service's own clients), the test
// account, through a command that starts the core as that account.
class UserHost {
 public:
  UserHost() {
    ::chmod(dir_.path().c_str(), 0755);
    token_ = dir_.path() / "data" / "host.token";
    core_ = VANTORA_CORE_BINARY;
    for (const char* folder : {"data", "appdata"}) {
      std::filesystem::create_directories(dir_.path() / folder);
    }
    if (::geteuid() == 0) RunAsTheTestAccount();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VANTORA_HOST_TOKEN_FILE", QString::fromStdString(token_.string()));
    env.insert("VANTORA_PIPE_USER_SID",
               QString::fromStdString(platform::SidForUid(4242).ToString()));
    env.insert("APPDATA", QString::fromStdString((dir_.path() / "appdata").string()));
    process_.setProcessEnvironment(env);
    process_.setProgram(QString::fromStdString(core_.string()));
    process_.setArguments({"--host"});
    process_.setStandardInputFile(QProcess::nullDevice());
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.setStandardErrorFile(QString::fromStdString((dir_.path() / "host.err").string()));
    process_.start();
  }

  ~UserHost() {
    process_.terminate();
    if (!process_.waitForFinished(30000)) {
      process_.kill();
      process_.waitForFinished(10000);
    }
  }

  // The host writes its token once it serves.
  bool WaitServing() {
    return WaitUntil([&] { return std::filesystem::exists(token_); }, 60000);
  }
  std::string Log() const { return fs::TestTempDir::Read(dir_.path() / "host.err"); }

  NativeVuruVpnTransport::Options TransportOptions() const {
    NativeVuruVpnTransport::Options options;
    options.core_executable = QString::fromStdString(core_.string());
    options.token_file = QString::fromStdString(token_.string());
    return options;
  }

 private:
  // The host's folders made the test account's, and the core started as that account.
  void RunAsTheTestAccount() {
    Result<platform::testing::Account> account = platform::testing::EnsureTestAccount();
    ASSERT_TRUE(account) << account.error().Text();
    ASSERT_TRUE(platform::EnsurePipeFolder());
    ASSERT_TRUE(platform::EnsureSidecarFolder());
    for (const char* folder : {"data", "appdata"}) {
      ASSERT_EQ(::chown((dir_.path() / folder).c_str(), account->uid, account->gid), 0);
    }
    core_ = dir_.path() / "core-as-user";
    fs::TestTempDir::Write(core_, "#!/bin/sh\nexec /usr/bin/setpriv --reuid=" +
                                      std::to_string(account->uid) +
                                      " --regid=" + std::to_string(account->gid) +
                                      " --clear-groups -- '" VANTORA_CORE_BINARY "' \"$@\"\n");
    ::chmod(core_.c_str(), 0755);
  }

  platform::testing::ScopedTempDir dir_;
  std::filesystem::path token_;
  std::filesystem::path core_;
  QProcess process_;
};

// The exchanges the session client recorded, in order.
class RecordingDiagnostics : public ConnectionDiagnosticsSink {
 public:
  void RecordExchange(const Exchange& exchange) override { exchanges.push_back(exchange); }
  std::vector<std::pair<QString, QString>> Seen() const {
    std::vector<std::pair<QString, QString>> out;
    for (const Exchange& e : exchanges) out.emplace_back(e.method, e.result);
    return out;
  }
  std::vector<Exchange> exchanges;
};

VuruReplyResult Send(VuruVpnServiceIpc& ipc, const char* method, std::optional<QString> epoch,
                     std::optional<QString> params = std::nullopt) {
  std::optional<VuruReplyResult> result;
  ipc.RequestWithDiagnostics(Q(method), std::move(epoch), std::move(params), std::nullopt,
                             [&](VuruReplyResult r) { result = std::move(r); });
  if (!WaitUntil([&] { return result.has_value(); }, 120000)) {
    return std::unexpected(VuruVpnException{"test_wait_expired", std::nullopt, std::nullopt});
  }
  return *result;
}

// The failure a request ended with: the transport's, or the one the reply carries.
QString ErrorCode(const VuruReplyResult& result) {
  if (!result) return result.error().error;
  return result->value("error").toString();
}

// A session client over `transport`, with a manual clock (no poll runs by itself), the stored
// subscription in memory and no competing adapters.
std::unique_ptr<VuruVpnService> MakeService(NativeVuruVpnTransport::Options transport,
                                            ManualClock& clock,
                                            ConnectionDiagnosticsSink& diagnostics) {
  VuruVpnService::Parts parts;
  parts.transport = std::move(transport);
  parts.clock = &clock;
  parts.subscription_file.emplace(std::nullopt);
  parts.adapters = [](conflicts::AdapterListCallback done) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [done] { done({}); }, Qt::QueuedConnection);
  };
  parts.diagnostics = &diagnostics;
  return std::make_unique<VuruVpnService>(std::move(parts));
}

class VuruHostIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.WaitServing()) << host_.Log(); }

  std::unique_ptr<VuruVpnService> Service() {
    return MakeService(host_.TransportOptions(), clock_, diagnostics_);
  }

  platform::testing::ScopedMachineRoot machine_;
  UserHost host_;
  ManualClock clock_;
  RecordingDiagnostics diagnostics_;
};

TEST_F(VuruHostIntegrationTest, RequestsReachTheHostThroughTheRealCoreProgram) {
  NativeVuruVpnTransport transport(host_.TransportOptions());
  VuruVpnServiceIpc ipc(&transport, &diagnostics_);

  VuruReplyResult identity = Send(ipc, "host_identity", std::nullopt);
  ASSERT_TRUE(identity) << identity.error().Text().toStdString() << "\n" << host_.Log();
  const QString epoch = identity->value("hostEpoch").toString();
  ASSERT_FALSE(epoch.isEmpty());
  // The user-level host says it offers no VPN session.
  ASSERT_EQ(VuruVpnServiceIpc::ExtractDiagnostic(*identity).value("vuruVPNAvailable"),
            QJsonValue(false));

  // A stale epoch is refused by the host itself and recognised as a restart.
  VuruReplyResult stale = Send(ipc, "vuru_vpn_status", Q("00000000000000000000000000000000"));
  ASSERT_TRUE(stale) << stale.error().Text().toStdString();
  EXPECT_TRUE(VuruVpnServiceIpc::IsEpochMismatchResponse(*stale));

  // The host has no session to route the method to: a refusal it printed, relayed as a reply.
  VuruReplyResult status = Send(ipc, "vuru_vpn_status", epoch);
  ASSERT_TRUE(status) << status.error().Text().toStdString();
  EXPECT_EQ(status->value("ok"), QJsonValue(false));
  EXPECT_EQ(status->value("error"), QJsonValue("method_not_found"));
}

TEST_F(VuruHostIntegrationTest, AConnectToAHostWithoutTheSessionIsExplainedAndNeverSent) {
  std::unique_ptr<VuruVpnService> service = Service();
  ASSERT_TRUE(service->saveSubscriptionLink(Q("https://sub.vantora.app/sub/abc")));

  bool connected = false;
  service->operations().connect({.ignoreConflict = true}, [&] { connected = true; });
  ASSERT_TRUE(WaitUntil([&] { return connected; }, 180000));

  // The host says in host_identity that it offers no session, so the connect is never sent;
  // the client shows why instead.
  EXPECT_EQ(diagnostics_.Seen(),
            (std::vector<std::pair<QString, QString>>{{"host_identity", "passed"}}));
  EXPECT_EQ(service->currentStatus().status, VuruConnectionStatus::kError);
  EXPECT_EQ(service->currentStatus().errorMessage.value_or(QString()),
            Q("Установленная служба не поддерживает бета-режим подключения (Q-031)"));
  EXPECT_FALSE(service->poller().pollArmed());

  bool stopped = false;
  service->operations().disconnect([&] { stopped = true; });
  ASSERT_TRUE(WaitUntil([&] { return stopped; }, 180000));
  EXPECT_EQ(service->currentStatus().status, VuruConnectionStatus::kError);
  EXPECT_EQ(service->currentStatus().errorMessage.value_or(QString()),
            Q("Установленная служба не поддерживает бета-режим подключения (Q-031)"));
}

// The service host's run over a test install folder: the core's copy there is signed with a
// certificate made for the test and pinned by the host, and runs as a second local account.
class VuruServiceHostIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { VANTORA_REQUIRE_ROOT(); }

  // Starts the host (fatal on failure); the client's transport runs its core command.
  void StartHost(ui::testing::TestServiceHostOptions options = {}) {
    Result<std::unique_ptr<ui::testing::TestServiceHost>> started =
        ui::testing::TestServiceHost::Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    host_ = std::move(*started);
  }
  NativeVuruVpnTransport::Options TransportOptions() const {
    NativeVuruVpnTransport::Options options;
    options.core_executable = QString::fromStdString(host_->core_command().string());
    options.token_file = QString::fromStdString(host_->token_file().string());
    return options;
  }
  // Saves the backend's link and waits until the connect has ended, however it ended.
  static void SaveLinkAndConnect(VuruVpnService& service) {
    ASSERT_TRUE(service.saveSubscriptionLink(
        QString::fromStdString(ui::testing::TestServiceHost::subscription_link())));
    bool connected = false;
    service.operations().connect({.ignoreConflict = true}, [&] { connected = true; });
    ASSERT_TRUE(WaitUntil([&] { return connected; }, 180000));
  }
  std::string Record(const char* name) const {
    return fs::TestTempDir::Read(host_->engine_record() / name);
  }
  static bool ProcessGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

  platform::testing::ScopedMachineRoot machine_;
  std::unique_ptr<ui::testing::TestServiceHost> host_;
  ManualClock clock_;
  RecordingDiagnostics diagnostics_;
};

TEST_F(VuruServiceHostIntegrationTest, ConnectPollAndStopThroughTheHost) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  std::unique_ptr<VuruVpnService> service = MakeService(TransportOptions(), clock_, diagnostics_);
  ASSERT_NO_FATAL_FAILURE(SaveLinkAndConnect(*service));
  ASSERT_GE(diagnostics_.exchanges.size(), 2u) << host_->Log();
  EXPECT_EQ(diagnostics_.exchanges[0].method, Q("host_identity"));
  EXPECT_EQ(diagnostics_.exchanges[1].method, Q("connect_vuru_vpn"));
  EXPECT_EQ(diagnostics_.exchanges[1].result, Q("passed"));
  ASSERT_EQ(service->currentStatus().status, VuruConnectionStatus::kConnected)
      << service->currentStatus().errorMessage.value_or(QString()).toStdString() << "\n"
      << host_->Log();
  // The engine double runs with its adapter up, and the probes it answered made it healthy.
  EXPECT_TRUE(std::filesystem::exists(host_->engine_record() / "up"));
  const pid_t core = static_cast<pid_t>(std::stol(Record("pid")));
  EXPECT_FALSE(ProcessGone(core));

  // One status poll round-trips and still finds the session connected.
  const size_t before = diagnostics_.exchanges.size();
  bool polled = false;
  service->refreshStatus([&](const VuruVpnStatus&) { polled = true; });
  ASSERT_TRUE(WaitUntil([&] { return polled; }, 180000));
  ASSERT_GT(diagnostics_.exchanges.size(), before);
  EXPECT_EQ(diagnostics_.exchanges.back().method, Q("vuru_vpn_status"));
  EXPECT_EQ(diagnostics_.exchanges.back().result, Q("passed"));
  EXPECT_EQ(service->currentStatus().status, VuruConnectionStatus::kConnected);

  bool stopped = false;
  service->operations().disconnect([&] { stopped = true; });
  ASSERT_TRUE(WaitUntil([&] { return stopped; }, 180000));
  EXPECT_EQ(service->currentStatus().status, VuruConnectionStatus::kDisconnected)
      << service->currentStatus().errorMessage.value_or(QString()).toStdString();
  EXPECT_TRUE(service->currentStatus().cleanupVerified);
  // The engine ended on the console break and took its adapter away.
  EXPECT_EQ(Record("ended"), "break");
  EXPECT_TRUE(vantora::testing::Eventually([&] { return ProcessGone(core); }));

  Result<int> ended = host_->Stop();
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(*ended, 0) << host_->Log();
  EXPECT_FALSE(std::filesystem::exists(host_->token_file()));
}

// TERM while a session runs: the host stops the session, retires the engine and ends cleanly.
TEST_F(VuruServiceHostIntegrationTest, TermStopsTheSessionAndRetiresTheEngine) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  std::unique_ptr<VuruVpnService> service = MakeService(TransportOptions(), clock_, diagnostics_);
  ASSERT_NO_FATAL_FAILURE(SaveLinkAndConnect(*service));
  ASSERT_EQ(service->currentStatus().status, VuruConnectionStatus::kConnected)
      << service->currentStatus().errorMessage.value_or(QString()).toStdString() << "\n"
      << host_->Log();
  const pid_t core = static_cast<pid_t>(std::stol(Record("pid")));

  Result<int> ended = host_->Stop();
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(*ended, 0) << host_->Log();
  // Reaped by whoever inherits it once the host is gone.
  EXPECT_TRUE(vantora::testing::Eventually([&] { return ProcessGone(core); }));
  // The engine ended on the console break, after taking its adapter away.
  EXPECT_EQ(Record("ended"), "break") << host_->Log();
  EXPECT_FALSE(std::filesystem::exists(host_->token_file()));
}

// Another program's tunnel outranks the session's guard on the machine the host serves (a
// "sing-tun" sublayer of the guard's weight holding a block of port 53 and a hard permit). In the
// default mode the host's DNS admission refuses the arm; in strict mode the guard goes in and its
// proof meets the foreign permit. Either way the connect fails under the competing filter's own
// code, the host's status keeps it, and the status the window shows names the other program
// with the conflict for its card: the host's report of the sublayer it met in strict mode, the
// client's own picture of that program when the refusal came without one.
TEST_F(VuruServiceHostIntegrationTest, AFilterOutrankingTheGuardIsNamedInEitherMode) {
  ASSERT_TRUE(networkhost::crashguard::testing::AddCompetingTunnel());
  const std::string code = "vuru_protection_competing_filter";
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "default");
    ASSERT_NO_FATAL_FAILURE(StartHost());
    std::unique_ptr<VuruVpnService> service = MakeService(TransportOptions(), clock_, diagnostics_);
    if (strict) {
      std::optional<std::optional<VuruVpnException>> set;
      service->operations().setStrictMode(
          true, [&](std::optional<VuruVpnException> failure) { set = std::move(failure); });
      ASSERT_TRUE(WaitUntil([&] { return set.has_value(); }, 180000));
      ASSERT_FALSE(*set) << (*set)->Text().toStdString() << host_->Log();
    }
    const size_t before = diagnostics_.exchanges.size();
    ASSERT_NO_FATAL_FAILURE(SaveLinkAndConnect(*service));

    std::optional<ConnectionDiagnosticsSink::Exchange> connect;
    for (size_t i = before; i < diagnostics_.exchanges.size(); ++i) {
      const ConnectionDiagnosticsSink::Exchange& exchange = diagnostics_.exchanges[i];
      if (exchange.method == Q("connect_vuru_vpn")) connect = exchange;
    }
    ASSERT_TRUE(connect) << host_->Log();
    EXPECT_EQ(connect->result.toStdString(), "rejected");
    EXPECT_EQ(connect->code.value_or(QString()).toStdString(), code) << host_->Log();

    const VuruVpnStatus& status = service->currentStatus();
    EXPECT_EQ(status.status, VuruConnectionStatus::kError) << host_->Log();
    EXPECT_EQ(status.errorCode.value_or(QString()).toStdString(), code);
    ASSERT_TRUE(status.wfpConflict) << host_->Log();
    EXPECT_EQ(status.errorMessage.value_or(QString()).toStdString(),
              "Программа Happ мешает подключению. Vantora может закрыть её и подключиться");
    EXPECT_EQ(status.wfpConflict->message(), status.errorMessage.value_or(QString()));
    EXPECT_EQ(status.wfpConflict->map().value("conflictingSublayerKey", ""),
              strict ? "{F0000000-0000-0000-0000-000000000001}" : "");
    EXPECT_EQ(VuruVpnServiceIpc::TranslateError(*status.errorCode).toStdString(),
              "Мешает другая программа защиты соединения, например Happ. Закройте её и "
              "подключитесь снова");

    // The host's own status still names it, so a window started later shows the same.
    bool polled = false;
    service->refreshStatus([&](const VuruVpnStatus&) { polled = true; });
    ASSERT_TRUE(WaitUntil([&] { return polled; }, 180000));
    EXPECT_EQ(service->currentStatus().errorCode.value_or(QString()).toStdString(), code)
        << host_->Log();
    EXPECT_TRUE(service->currentStatus().wfpConflict);

    service.reset();
    Result<int> ended = host_->Stop();
    ASSERT_TRUE(ended) << ended.error().Text();
    EXPECT_EQ(*ended, 0) << host_->Log();
    host_.reset();
  }
}

// The route journal of an earlier session that never finished, in the host's data folder.
constexpr char kPendingRouteJournal[] =
    R"({"schema":1,"id":"tx-0123456789abcdef0123456789abcdef","state":"recovery_required",)"
    R"("createdAt":"2026-12-14T17:00:00Z","routes":[{"route":{"destination":"198.18.255.254/32",)"
    R"("owner":"tunnel","gateway":""},"interfaceIndex":12,"gateway":""}]})";

// The network methods are the service host's: the lab status, the protection report, and the
// recovery inspection and reconciliation over the route journal an earlier run left. The labs
// share that journal, so the recovery gate refuses them, and none of them keeps the network's
// lifecycle lock.
TEST_F(VuruServiceHostIntegrationTest, TheServiceHostAnswersTheNetworkMethods) {
  const std::filesystem::path journal = "network.recovery.json";
  ASSERT_NO_FATAL_FAILURE(StartHost({.data_files = {{journal.string(), kPendingRouteJournal}}}));
  // The session client relays only its own methods: these go through the core command itself,
  // the signed copy run as the test account.
  auto request = [&](const char* method) {
    QProcess core;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VANTORA_HOST_TOKEN_FILE", QString::fromStdString(host_->token_file().string()));
    core.setProcessEnvironment(env);
    core.setProgram(QString::fromStdString(host_->core_command().string()));
    core.setArguments({"--request", Q(method)});
    core.setStandardInputFile(QProcess::nullDevice());
    core.start();
    EXPECT_TRUE(core.waitForFinished(120000)) << method;
    return QJsonDocument::fromJson(core.readAllStandardOutput()).object();
  };
  auto diagnostic = [&](const char* method) {
    const QJsonObject reply = request(method);
    EXPECT_EQ(reply.value("ok"), QJsonValue(true))
        << method << ": " << QJsonDocument(reply).toJson().toStdString() << host_->Log();
    return reply.value("diagnostic").toObject();
  };

  EXPECT_EQ(diagnostic("network_lab_status"), QJsonObject({{"state", "idle"}}));
  const QJsonObject protection = diagnostic("network_protection_status");
  EXPECT_EQ(protection.value("scope"), QJsonValue("protected_tun_status"));
  EXPECT_EQ(protection.value("activationAllowed"), QJsonValue(false));
  // The service host reads the machine's firewall itself, where the user-level host could not.
  EXPECT_FALSE(
      protection.value("blockers").toArray().contains(QJsonValue("privileged_service_required")))
      << QJsonDocument(protection).toJson().toStdString();
  EXPECT_EQ(diagnostic("network_recovery_inspect").value("pending"), QJsonValue(true));
  // A journal the host may not settle on its own: the one pass names why and keeps it.
  const QJsonObject reconciled = diagnostic("network_recovery_reconcile");
  EXPECT_EQ(reconciled.value("scope"), QJsonValue("absent_tun_lab_recovery"));
  EXPECT_EQ(reconciled.value("blocker"), QJsonValue("unsupported_recovery_scope"));
  for (const char* lab : {"network_lab_start", "network_roundtrip_lab_start",
                          "network_dns_hijack_lab_start"}) {
    EXPECT_EQ(diagnostic(lab), QJsonObject({{"state", "recovery_required"}})) << lab;
  }
  EXPECT_EQ(diagnostic("network_recovery_inspect").value("pending"), QJsonValue(true));

  Result<int> ended = host_->Stop();
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(*ended, 0) << host_->Log();
  EXPECT_EQ(fs::TestTempDir::Read(host_->token_file().parent_path() / journal),
            kPendingRouteJournal);
}

// The trust boundary of this setup: a copy of the core that the pinned certificate does not
// vouch for is refused before the server sees its request, and the refusal is logged.
TEST_F(VuruServiceHostIntegrationTest, ACoreCopyWithoutThePinnedSignatureIsRefused) {
  for (ui::testing::CoreSignature signature :
       {ui::testing::CoreSignature::kNone, ui::testing::CoreSignature::kOtherSigner}) {
    SCOPED_TRACE(static_cast<int>(signature));
    ASSERT_NO_FATAL_FAILURE(StartHost({.core = signature}));
    NativeVuruVpnTransport transport(TransportOptions());
    VuruVpnServiceIpc ipc(&transport, &diagnostics_);
    VuruReplyResult identity = Send(ipc, "host_identity", std::nullopt);
    EXPECT_EQ(ErrorCode(identity), Q("ipc_transport_failed")) << host_->Log();
    EXPECT_NE(host_->Log().find("reason=signature_untrusted"), std::string::npos) << host_->Log();
    Result<int> ended = host_->Stop();
    ASSERT_TRUE(ended) << ended.error().Text();
    EXPECT_EQ(*ended, 0) << host_->Log();
    host_.reset();
  }
}

}  // namespace
}  // namespace vantora::ui::vuru
