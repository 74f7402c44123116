// The session client against the real user-level host: every request is a run of the real
// `vantora-core --request`, relayed over the host's pipe, in a private machine root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/test_support.h"
#include "ui/testing/qt_wait.h"
#include "ui/vuru/vuru_vpn_service.h"

namespace vantora::ui::vuru {
namespace {

using ui::testing::WaitUntil;

// Whether the host offers the VPN session. The host checks it below against its own word; when
// the session is assembled into the host, flip this and the test drives connect, poll and stop
// through the session instead of proving the refusal.
constexpr bool kHostServesSession = false;

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// `vantora-core --host` with its token in a private folder; stopped with TERM at the end.
class UserHost {
 public:
  UserHost() {
    ::chmod(dir_.path().c_str(), 0755);
    token_ = dir_.path() / "data" / "host.token";
    std::filesystem::create_directories(dir_.path() / "appdata");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VANTORA_HOST_TOKEN_FILE", QString::fromStdString(token_.string()));
    env.insert("VANTORA_PIPE_USER_SID",
               QString::fromStdString(platform::SidForUid(4242).ToString()));
    env.insert("APPDATA", QString::fromStdString((dir_.path() / "appdata").string()));
    process_.setProcessEnvironment(env);
    process_.setProgram(QString::fromUtf8(VANTORA_CORE_BINARY));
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
    options.core_executable = QString::fromUtf8(VANTORA_CORE_BINARY);
    options.token_file = QString::fromStdString(token_.string());
    return options;
  }

 private:
  platform::testing::ScopedTempDir dir_;
  std::filesystem::path token_;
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

class VuruHostIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.WaitServing()) << host_.Log(); }

  std::unique_ptr<VuruVpnService> Service() {
    VuruVpnService::Parts parts;
    parts.transport = host_.TransportOptions();
    parts.clock = &clock_;
    parts.subscription_file.emplace(std::nullopt);
    parts.adapters = [](conflicts::AdapterListCallback done) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [done] { done({}); }, Qt::QueuedConnection);
    };
    parts.diagnostics = &diagnostics_;
    return std::make_unique<VuruVpnService>(std::move(parts));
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
  ASSERT_EQ(VuruVpnServiceIpc::ExtractDiagnostic(*identity).value("vuruVPNAvailable"),
            QJsonValue(kHostServesSession))
      << "flip kHostServesSession to match the host";

  // A stale epoch is refused by the host itself and recognised as a restart.
  VuruReplyResult stale = Send(ipc, "vuru_vpn_status", Q("00000000000000000000000000000000"));
  ASSERT_TRUE(stale) << stale.error().Text().toStdString();
  EXPECT_TRUE(VuruVpnServiceIpc::IsEpochMismatchResponse(*stale));

  VuruReplyResult status = Send(ipc, "vuru_vpn_status", epoch);
  ASSERT_TRUE(status) << status.error().Text().toStdString();
  if (!kHostServesSession) {
    // The host has no session to route the method to: a refusal it printed, relayed as a reply.
    EXPECT_EQ(status->value("ok"), QJsonValue(false));
    EXPECT_EQ(status->value("error"), QJsonValue("method_not_found"));
    return;
  }
  EXPECT_EQ(status->value("ok"), QJsonValue(true));
  EXPECT_FALSE(VuruVpnServiceIpc::ExtractDiagnostic(*status).value("state").toString().isEmpty());
}

TEST_F(VuruHostIntegrationTest, ConnectPollAndStopThroughTheHost) {
  std::unique_ptr<VuruVpnService> service = Service();
  ASSERT_TRUE(service->saveSubscriptionLink(Q("https://sub.vantora.app/sub/abc")));

  bool connected = false;
  service->operations().connect({.ignoreConflict = true}, [&] { connected = true; });
  ASSERT_TRUE(WaitUntil([&] { return connected; }, 180000));

  if (!kHostServesSession) {
    // The host says in host_identity that it offers no session, so the connect is never sent;
    // the client shows why instead.
    EXPECT_EQ(diagnostics_.Seen(),
              (std::vector<std::pair<QString, QString>>{{"host_identity", "passed"}}));
    EXPECT_EQ(service->currentStatus().status, VuruConnectionStatus::kError);
    EXPECT_EQ(service->errorMessage(),
              Q("Установленная служба не поддерживает бета-режим подключения (Q-031)"));
    EXPECT_FALSE(service->poller().pollArmed());

    bool stopped = false;
    service->operations().disconnect([&] { stopped = true; });
    ASSERT_TRUE(WaitUntil([&] { return stopped; }, 180000));
    EXPECT_EQ(service->currentStatus().status, VuruConnectionStatus::kError);
    EXPECT_EQ(service->errorMessage(),
              Q("Установленная служба не поддерживает бета-режим подключения (Q-031)"));
    return;
  }

  // The connect reached the host, which answered it (whether or not a tunnel came up here).
  ASSERT_GE(diagnostics_.exchanges.size(), 2u);
  EXPECT_EQ(diagnostics_.exchanges[1].method, Q("connect_vuru_vpn"));
  EXPECT_NE(diagnostics_.exchanges[1].result, Q("unavailable"));

  // One status poll round-trips.
  const size_t before = diagnostics_.exchanges.size();
  bool polled = false;
  service->refreshStatus([&](const VuruVpnStatus&) { polled = true; });
  ASSERT_TRUE(WaitUntil([&] { return polled; }, 180000));
  ASSERT_GT(diagnostics_.exchanges.size(), before);
  EXPECT_EQ(diagnostics_.exchanges.back().method, Q("vuru_vpn_status"));
  EXPECT_EQ(diagnostics_.exchanges.back().result, Q("passed"));

  bool stopped = false;
  service->operations().disconnect([&] { stopped = true; });
  ASSERT_TRUE(WaitUntil([&] { return stopped; }, 180000));
  EXPECT_EQ(service->currentStatus().status, VuruConnectionStatus::kDisconnected);
  EXPECT_TRUE(service->cleanupVerified());
}

}  // namespace
}  // namespace vantora::ui::vuru
