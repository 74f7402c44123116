#include "ui/vuru/vuru_vpn_status.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTimeZone>

namespace vantora::ui::vuru {
namespace {

using Status = VuruConnectionStatus;
using namespace std::chrono_literals;

const QDateTime kNow(QDate(2026, 3, 1), QTime(10, 0), QTimeZone::utc());

// Messages that show which function made them.
StatusMessages Messages() {
  return {
      .connect_error =
          [](const QString& code, const std::optional<QString>& host) {
            return QStringLiteral("connect(%1,%2)").arg(code, host.value_or(QStringLiteral("-")));
          },
      .translate = [](const QString& text) { return QStringLiteral("tr(%1)").arg(text); },
  };
}

QJsonObject Reply(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

StatusFold FoldOk(const char* reply, const VuruVpnStatus& current = {},
                  std::optional<QString> session = QStringLiteral("s-old")) {
  auto fold = FoldStatusReply(current, Reply(reply), session, kNow, Messages());
  EXPECT_TRUE(fold) << reply;
  return fold ? *fold : StatusFold{};
}

TEST(StatusFoldTest, HostStatesMapToClientStates) {
  struct Case {
    const char* reply;
    Status status;
    bool protection;
    std::optional<const char*> message;
    SessionIdEffect session;
  };
  const Case cases[] = {
      {R"({"ok":true,"diagnostic":{"state":"connected","healthy":true,"sessionId":"s1"}})",
       Status::kConnected, false, std::nullopt, SessionIdEffect::kSet},
      {R"({"ok":true,"diagnostic":{"state":"connected","healthy":false}})", Status::kConnected,
       false, kMsgHealthCheckFailed, SessionIdEffect::kSet},
      // A fallback outranks protection.
      {R"({"diagnostic":{"state":"protected","protectionActive":true,"fallbackDirect":true,)"
       R"("errorCode":"vuru_x"}})",
       Status::kDegraded, false, "connect(vuru_x,-)", SessionIdEffect::kSet},
      {R"({"diagnostic":{"state":"reconnecting","protectionActive":true,)"
       R"("errorCode":"vuru_reconnect_retry"}})",
       Status::kReconnecting, true, std::nullopt, SessionIdEffect::kSet},
      {R"({"diagnostic":{"state":"reconnecting","errorCode":"vuru_probe"}})", Status::kReconnecting,
       false, "tr(vuru_probe)", SessionIdEffect::kSet},
      {R"({"diagnostic":{"state":"recovery_required","protectionActive":true,)"
       R"("errorCode":"vuru_cleanup_unconfirmed","errorMessage":"host says"}})",
       Status::kProtected, true, "connect(vuru_cleanup_unconfirmed,host says)",
       SessionIdEffect::kSet},
      {R"({"diagnostic":{"state":"recovery_required"}})", Status::kError, false,
       "connect(recovery_required,-)", SessionIdEffect::kSetWhenNonEmpty},
      {R"({"ok":false,"errorCode":"vuru_engine_failed"})", Status::kError, false,
       "connect(vuru_engine_failed,-)", SessionIdEffect::kSetWhenNonEmpty},
      {R"({"diagnostic":{"state":"idle","strictMode":true,"cleanupVerified":true}})",
       Status::kDisconnected, false, std::nullopt, SessionIdEffect::kClear},
      {R"({"diagnostic":{"state":"stopping"}})", Status::kDisconnecting, false, std::nullopt,
       SessionIdEffect::kKeep},
      {R"({"diagnostic":{"state":"preparing"}})", Status::kConnecting, false, std::nullopt,
       SessionIdEffect::kKeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    StatusFold fold = FoldOk(c.reply);
    EXPECT_EQ(ConnectionStatusName(fold.status.status), ConnectionStatusName(c.status));
    EXPECT_EQ(fold.status.protectionActive, c.protection);
    EXPECT_EQ(fold.status.errorMessage.has_value(), c.message.has_value());
    if (fold.status.errorMessage && c.message) {
      EXPECT_EQ(fold.status.errorMessage->toStdString(), *c.message);
    }
    EXPECT_EQ(fold.sessionEffect, c.session);
    EXPECT_EQ(fold.stopPolling, c.status == Status::kDisconnected);
  }
}

TEST(StatusFoldTest, IdleKeepsTheHostsStrictModeAndCleanup) {
  VuruVpnStatus current{.status = Status::kConnected, .healthy = true, .pingMs = 40};
  StatusFold fold = FoldOk(
      R"({"diagnostic":{"state":"idle","strictMode":true,"cleanupVerified":true}})", current);
  EXPECT_TRUE(fold.status.strictMode);
  EXPECT_TRUE(fold.status.cleanupVerified);
  EXPECT_FALSE(fold.status.healthy);
  EXPECT_EQ(fold.status.pingMs, std::nullopt);
}

TEST(StatusFoldTest, PingAndConnectedSinceAreReadOnlyWhenPositive) {
  struct Case {
    const char* reply;
    std::optional<int> ping;
    std::optional<qint64> since_ms;  // none: the fold's own "now"
  };
  const Case cases[] = {
      {R"({"diagnostic":{"state":"connected","pingMs":0,"connectedSince":0}})", std::nullopt,
       std::nullopt},
      {R"({"diagnostic":{"state":"connected","pingMs":-4,"connectedSince":-5}})", std::nullopt,
       std::nullopt},
      {R"({"diagnostic":{"state":"connected","pingMs":1.5}})", std::nullopt, std::nullopt},
      {R"({"diagnostic":{"state":"connected","pingMs":1,"connectedSince":1700000000000}})", 1,
       1700000000000},
      {R"({"pingMs":35,"diagnostic":{"state":"connected",)"
       R"("connectedSince":"2023-11-14T22:13:20.000Z"}})",
       35, 1700000000000},
      {R"({"diagnostic":{"state":"connected","connectedSince":"yesterday"}})", std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    StatusFold fold = FoldOk(c.reply);
    EXPECT_EQ(fold.status.pingMs, c.ping);
    ASSERT_TRUE(fold.status.connectedSince);
    EXPECT_EQ(fold.status.connectedSince->toMSecsSinceEpoch(),
              c.since_ms.value_or(kNow.toMSecsSinceEpoch()));
  }
}

TEST(StatusFoldTest, CompetingFilterCodeWithoutDetailsGivesTheBuiltInConflict) {
  StatusFold fold =
      FoldOk(R"({"diagnostic":{"state":"failed","errorCode":"vuru_protection_competing_filter"}})");
  ASSERT_TRUE(fold.wfpDetails);
  EXPECT_EQ(fold.wfpDetails->message().toStdString(), kMsgHappConflict);

  StatusFold detailed = FoldOk(
      R"({"diagnostic":{"state":"failed","errorCode":"vuru_protection_competing_filter",)"
      R"("details":{"kind":"wfp_priority_conflict","higherSublayers":[{"providerName":"Corp"}]}}})");
  ASSERT_TRUE(detailed.wfpDetails);
  EXPECT_EQ(detailed.wfpDetails->message().toStdString(),
            "Программа Corp мешает подключению. Vantora может закрыть её и подключиться");
}

TEST(StatusFoldTest, HealthRetryKeepsTheStatusAndClearsTheMessage) {
  VuruVpnStatus current{.status = Status::kConnected,
                        .healthy = false,
                        .errorMessage = QStringLiteral("old"),
                        .errorCode = QStringLiteral("old_code"),
                        .pingMs = 20};
  StatusFold fold = FoldOk(
      R"({"ok":false,"errorCode":"vuru_health_retry","diagnostic":{"state":"failed"}})", current);
  EXPECT_EQ(fold.status.status, Status::kConnected);
  EXPECT_TRUE(fold.status.healthy);
  EXPECT_EQ(fold.status.errorMessage, std::nullopt);
  EXPECT_EQ(fold.status.errorCode, std::nullopt);
  EXPECT_EQ(fold.status.pingMs, 20);
  EXPECT_EQ(fold.status.sessionId, QStringLiteral("s-old"));
}

TEST(StatusFoldTest, MembersOfTheWrongTypeFailTheReading) {
  for (const char* reply :
       {R"({"diagnostic":{"state":7}})", R"({"diagnostic":{"state":"connected","healthy":"yes"}})",
        R"({"errorCode":5})",
        R"({"diagnostic":{"state":"reconnecting","reconnectAttempt":"2"}})"}) {
    SCOPED_TRACE(reply);
    auto fold = FoldStatusReply({}, Reply(reply), std::nullopt, kNow, Messages());
    ASSERT_FALSE(fold);
    EXPECT_EQ(fold.error().toStdString(), kStatusReplyMalformed);
  }
}

TEST(StatusPollTest, OneSecondWhileActiveThreeOtherwise) {
  const std::pair<Status, std::chrono::milliseconds> cases[] = {
      {Status::kDisconnected, 3s},  {Status::kConnecting, 1s}, {Status::kConnected, 1s},
      {Status::kDisconnecting, 3s}, {Status::kError, 3s},      {Status::kProtected, 1s},
      {Status::kReconnecting, 1s},  {Status::kDegraded, 1s},
  };
  for (const auto& [status, interval] : cases) {
    SCOPED_TRACE(ConnectionStatusName(status).toStdString());
    EXPECT_EQ(PollInterval(status), interval);
  }
}

TEST(StatusCrashReportTest, OneReportPerDistinctError) {
  const VuruVpnStatus idle;
  const VuruVpnStatus failed{.status = Status::kError,
                             .errorMessage = QStringLiteral("m"),
                             .errorCode = QStringLiteral("vuru_engine_failed")};
  EXPECT_EQ(CrashReportCode(idle, failed), QString::fromUtf8(kReportConnectionError));
  // The same error again files nothing.
  EXPECT_EQ(CrashReportCode(failed, failed), std::nullopt);
  VuruVpnStatus other_code = failed;
  other_code.errorCode = QStringLiteral("vuru_probe_failed");
  EXPECT_EQ(CrashReportCode(failed, other_code), QString::fromUtf8(kReportConnectionError));
  VuruVpnStatus conflict = failed;
  conflict.wfpConflict = VuruWfpConflict::fromCompetingFilter();
  EXPECT_EQ(CrashReportCode(failed, conflict), QString::fromUtf8(kReportWfpConflict));
  EXPECT_EQ(CrashReportCode(conflict, conflict), std::nullopt);

  VuruVpnStatus retry = failed;
  retry.errorCode = QStringLiteral("vuru_health_retry");
  EXPECT_EQ(CrashReportCode(idle, retry), std::nullopt);
  // Protected reports only with both a code and a message.
  VuruVpnStatus protected_quiet{.status = Status::kProtected, .errorCode = QStringLiteral("c")};
  EXPECT_EQ(CrashReportCode(idle, protected_quiet), std::nullopt);
  protected_quiet.errorMessage = QStringLiteral("m");
  EXPECT_EQ(CrashReportCode(idle, protected_quiet), QString::fromUtf8(kReportConnectionError));
  EXPECT_EQ(CrashReportCode(idle, VuruVpnStatus{.status = Status::kConnected}), std::nullopt);
}

TEST(StatusValueTest, DerivedValues) {
  VuruVpnStatus status{
      .status = Status::kConnected, .healthy = true, .checkedAt = kNow.addSecs(-14)};
  EXPECT_TRUE(status.isConnectedAndHealthy(kNow));
  status.checkedAt = kNow.addSecs(-15);
  EXPECT_FALSE(status.isConnectedAndHealthy(kNow));

  EXPECT_FALSE(
      (VuruVpnStatus{.status = Status::kDegraded, .protectionActive = true}).isProtected());
  EXPECT_TRUE((VuruVpnStatus{.status = Status::kError, .protectionActive = true}).isProtected());
  EXPECT_TRUE(
      (VuruVpnStatus{.errorMessage = QStringLiteral("Время ОТЛИЧАЕТСЯ ОТ ТОЧНОГО")}).isClockSkew());
  EXPECT_EQ(VuruVpnStatus{}.ToString().toStdString(),
            "VuruVpnStatus(status: disconnected, healthy: false, checkedAt: null, "
            "protectionActive: false, cleanupVerified: false, reconnectAttempt: 0, strictMode: "
            "false, fallbackDirect: false, error: null)");
}

}  // namespace
}  // namespace vantora::ui::vuru
