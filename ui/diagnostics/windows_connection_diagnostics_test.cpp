// The allow-listed record of a connection attempt and the probe explanations.
#include "ui/diagnostics/windows_connection_diagnostics.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace vantora::ui::diagnostics {
namespace {

using namespace std::chrono_literals;

QJsonObject Json(const char* text) { return QJsonDocument::fromJson(text).object(); }

class ConnectionDiagnosticsTest : public ::testing::Test {
 protected:
  ManualClock clock_{WallTime(std::chrono::milliseconds(1'765'800'000'123))};
  WindowsConnectionDiagnostics diagnostics_{&clock_};
};

TEST_F(ConnectionDiagnosticsTest, WithoutARuntimeReportEveryProbeStageIsUnobserved) {
  const QJsonObject state{{"status", "failed"}};
  const QJsonObject snapshot = diagnostics_.snapshot(state);
  EXPECT_EQ(snapshot.value("schema"), 1);
  EXPECT_EQ(snapshot.value("capturedAt"), "2025-12-15T12:00:00.123Z");
  EXPECT_EQ(snapshot.value("runtimeAvailability"), "unavailable_or_older_host");
  EXPECT_FALSE(snapshot.contains("runtime"));
  EXPECT_FALSE(snapshot.contains("lastHostStatus"));
  EXPECT_EQ(snapshot.value("unobservedProbeStages").toArray(),
            (QJsonArray{"tun", "dns", "tcp", "tls", "https"}));
  EXPECT_EQ(snapshot.value("state"), state);
  const QJsonArray limits = snapshot.value("limits").toArray();
  ASSERT_EQ(limits.size(), 4);
  EXPECT_EQ(limits[3].toString(),
            QStringLiteral("Подробности ядра недоступны: служба не ответила или имеет старую версию."));
}

TEST_F(ConnectionDiagnosticsTest, RuntimeReportsKeepOnlyKnownKeysAndBoundedValues) {
  QJsonArray checks;
  checks.append(Json(R"({"stage":"dns","result":"passed","elapsedMs":12,"extra":"x",
                         "at":"2025-12-15T15:00:00.5+03:00","answerCount":65})"));
  checks.append(QStringLiteral("not a map"));
  checks.append(Json(R"({"stage":"warp","result":"odd","code":"secret_code","httpStatus":600,
                         "elapsedMs":-1,"endpoint":"primary"})"));
  checks.append(Json(R"({"stage":"tls","result":"failed","code":"vuru_tls_certificate_invalid"})"));
  for (int i = 0; i < 36; ++i) checks.append(Json(R"({"stage":"https","result":"passed"})"));
  QJsonObject report{{"schema", 1}, {"attempt", 2}, {"engineRunning", true},
                     {"observedAt", QString(41, QLatin1Char('1'))}, {"probeChecks", checks},
                     {"serverAddress", "203.0.113.9"}};
  diagnostics_.observe(report);
  diagnostics_.observe(QJsonObject{{"schema", 2}});  // ignored
  diagnostics_.observe(QJsonValue(7));                // ignored

  const QJsonObject runtime = diagnostics_.snapshot({}).value("runtime").toObject();
  EXPECT_EQ(runtime.keys(), (QStringList{"attempt", "engineRunning", "probeChecks", "schema"}));
  const QJsonArray kept = runtime.value("probeChecks").toArray();
  ASSERT_EQ(kept.size(), 31);  // of the first 32 elements, the one that is no map dropped
  EXPECT_EQ(kept[0].toObject(), Json(R"({"stage":"dns","result":"passed","elapsedMs":12,
                                         "at":"2025-12-15T12:00:00.500Z"})"));
  EXPECT_EQ(kept[1].toObject(), Json(R"({"stage":"unknown","result":"unknown","endpoint":"primary"})"));
  EXPECT_EQ(diagnostics_.snapshot({}).value("unobservedProbeStages").toArray(), (QJsonArray{"tun", "tcp"}));

  // The last failed probe decides the explanation of a general connect failure.
  EXPECT_EQ(diagnostics_.explanation("vuru_connect_failed"),
            QStringLiteral("Контрольный сайт ответил, но проверка сертификата TLS не пройдена. "
                           "Проверьте дату и время устройства; причина сохранена в диагностике."));
  diagnostics_.beginAttempt();
  EXPECT_EQ(diagnostics_.explanation("vuru_https_failed"), std::nullopt);
  EXPECT_TRUE(diagnostics_.explanation("vuru_dns_timeout")->startsWith("Проверка соединения"));
  EXPECT_EQ(diagnostics_.snapshot({}).value("runtimeAvailability"), "unavailable_or_older_host");
}

TEST_F(ConnectionDiagnosticsTest, HostStatusesAndTheRequestRing) {
  diagnostics_.observeStatus(Json(R"({"state":"exploded"})"), std::nullopt);
  EXPECT_FALSE(diagnostics_.snapshot({}).contains("lastHostStatus"));
  diagnostics_.observeStatus(Json(R"({"state":"failed","sessionId":"s1","healthy":false,
                                      "strictMode":"yes","errorCode":null,"error":"vuru_config_rejected"})"),
                             std::nullopt);
  EXPECT_EQ(diagnostics_.snapshot({}).value("lastHostStatus").toObject(),
            Json(R"({"state":"failed","receivedAt":"2025-12-15T12:00:00.123Z","sessionPresent":true,
                    "sessionMatchesExpected":null,"healthy":false,"errorCode":"vuru_config_rejected"})"));

  diagnostics_.recordIpc("connect_vuru_vpn", -5ms, "rejected", QStringLiteral("vuru_config_rejected"),
                         -1, 3 << 20);
  for (int i = 0; i < 12; ++i) {
    diagnostics_.recordIpc("vuru_vpn_status", std::chrono::hours(2), "passed", std::nullopt,
                           5'000'000'000LL);
  }
  const QJsonArray ring = diagnostics_.snapshot({}).value("ipc").toArray();
  ASSERT_EQ(ring.size(), 12);
  EXPECT_EQ(ring[0].toObject(), Json(R"({"method":"vuru_vpn_status","result":"passed",
                                        "elapsedMs":3600000,"at":"2025-12-15T12:00:00.123Z",
                                        "exitCode":4294967295})"));
  diagnostics_.recordIpc("magic", 1ms, "maybe", QStringLiteral("timeout"), -1, 3 << 20);
  const QJsonObject last = diagnostics_.snapshot({}).value("ipc").toArray().last().toObject();
  EXPECT_EQ(last, Json(R"({"method":"unknown","result":"unknown","elapsedMs":1,
                          "at":"2025-12-15T12:00:00.123Z","code":"timeout","exitCode":-1,
                          "stdoutBytes":2097152})"));
  diagnostics_.beginAttempt();
  EXPECT_EQ(diagnostics_.snapshot({}).value("ipc").toArray().size(), 12);
}

}  // namespace
}  // namespace vantora::ui::diagnostics
