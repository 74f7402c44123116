// The allow-listed record of a connection attempt and the probe explanations.
#include "ui/diagnostics/windows_connection_diagnostics.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace vantora::ui::diagnostics {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Text that does not parse gives an empty object rather than an error, so a typo in a literal here
// shows up as missing members in the comparison below it.
QJsonObject Json(const char* text) { return QJsonDocument::fromJson(text).object(); }
// The record as it is written: members in their order, compact.
std::string Written(const ordered_json& record) { return record.dump(); }

// The recorder is handed the address of `clock_`, so the clock has to be declared first: members
// are built in declaration order and destroyed in reverse, which keeps the pointer valid for the
// recorder's whole life.
class ConnectionDiagnosticsTest : public ::testing::Test {
 protected:
  // 1'765'800'000'123 ms after the epoch is 2025-12-15T12:00:00.123Z, the time the records below
  // expect. No test moves the clock, so whole records can be compared as text.
  ManualClock clock_{WallTime(std::chrono::milliseconds(1'765'800'000'123))};
  WindowsConnectionDiagnostics diagnostics_{&clock_};
};

TEST_F(ConnectionDiagnosticsTest, WithoutARuntimeReportEveryProbeStageIsUnobserved) {
  const QJsonObject state{{"status", "failed"}};
  const ordered_json snapshot = diagnostics_.snapshot(state);
  // Compared as text and not as JSON values, so a changed member order fails as well as a changed
  // value.
  EXPECT_EQ(Written(snapshot),
            R"({"schema":1,"capturedAt":"2025-12-15T12:00:00.123Z",)"
            R"("runtimeAvailability":"unavailable_or_older_host",)"
            R"("unobservedProbeStages":["tun","dns","tcp","tls","https"],"ipc":[],)"
            R"("state":{"status":"failed"},"limits":[)"
            R"("Проверки относятся к контрольным адресам через защищённое соединение, а не ко всем приложениям.",)"
            R"("Ошибка или таймаут не доказывают блокировку провайдером.",)"
            R"("Отсутствующая проверка не считается успешной; отменённый параллельный запрос не считается отказом.",)"
            R"("Подробности ядра недоступны: служба не ответила или имеет старую версию."]})");
}

TEST_F(ConnectionDiagnosticsTest, RuntimeReportsKeepOnlyKnownKeysAndBoundedValues) {
  QJsonArray checks;
  checks.append(Json(R"({"stage":"dns","result":"passed","elapsedMs":12,"extra":"x",
                         "at":"2025-12-15T15:00:00.5+03:00","answerCount":65})"));
  checks.append(QStringLiteral("not a map"));
  checks.append(Json(R"({"stage":"warp","result":"odd","code":"secret_code","httpStatus":600,
                         "elapsedMs":-1,"endpoint":"primary"})"));
  checks.append(Json(R"({"stage":"tls","result":"failed","code":"vuru_tls_certificate_invalid"})"));
  // With these there are 40 elements: the three objects and one string above, then 36 passes. A
  // cut at 32 takes in 28 of the passes, so 3 + 28 = 31 objects are left once the string is
  // dropped.
  for (int i = 0; i < 36; ++i) checks.append(Json(R"({"stage":"https","result":"passed"})"));
  // Two members must vanish: `observedAt`, a text of 41 digits that is no time, and
  // `serverAddress`, which is not a known key and would put an address into the report.
  QJsonObject report{{"schema", 1}, {"attempt", 2}, {"engineRunning", true},
                     {"observedAt", QString(41, QLatin1Char('1'))}, {"probeChecks", checks},
                     {"serverAddress", "203.0.113.9"}};
  diagnostics_.observe(report);
  diagnostics_.observe(QJsonObject{{"schema", 2}});  // ignored
  diagnostics_.observe(QJsonValue(7));                // ignored

  // Copied into a value on purpose: the subscript refers into the temporary snapshot, which is
  // gone at the end of the statement.
  const ordered_json runtime = diagnostics_.snapshot({})["runtime"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : runtime.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "attempt", "engineRunning", "probeChecks"}));
  const ordered_json& kept = runtime["probeChecks"];
  ASSERT_EQ(kept.size(), 31u);  // of the first 32 elements, the one that is no map dropped
  // The offset is normalised to UTC, 15:00:00.5+03:00 becoming 12:00:00.500Z, while the unknown
  // `extra` and the answer count of 65 are left out.
  EXPECT_EQ(Written(kept[0]),
            R"({"stage":"dns","result":"passed","elapsedMs":12,"at":"2025-12-15T12:00:00.500Z"})");
  // An unknown stage or result is replaced by "unknown", but an unknown code, a negative time and
  // an HTTP status of 600 are dropped whole, so none of the odd input is repeated.
  EXPECT_EQ(Written(kept[1]), R"({"stage":"unknown","result":"unknown","endpoint":"primary"})");
  EXPECT_EQ(Written(kept[2]),
            R"({"stage":"tls","result":"failed","code":"vuru_tls_certificate_invalid"})");
  // A stage counts as observed whatever its result: dns passed, tls failed and https passed, which
  // leaves tun and tcp.
  EXPECT_EQ(diagnostics_.snapshot({})["unobservedProbeStages"], ordered_json({"tun", "tcp"}));

  // The last failed probe decides the explanation of a general connect failure.
  EXPECT_EQ(diagnostics_.explanation("vuru_connect_failed"),
            QStringLiteral("Контрольный сайт ответил, но проверка сертификата TLS не пройдена. "
                           "Проверьте дату и время устройства; причина сохранена в диагностике."));
  diagnostics_.beginAttempt();
  // With the failed tls check forgotten, this code has no explanation, while the DNS timeout below
  // is still explained from the code alone.
  EXPECT_EQ(diagnostics_.explanation("vuru_https_failed"), std::nullopt);
  EXPECT_TRUE(diagnostics_.explanation("vuru_dns_timeout")->startsWith("Проверка соединения"));
  EXPECT_EQ(diagnostics_.snapshot({})["runtimeAvailability"], "unavailable_or_older_host");
}

TEST_F(ConnectionDiagnosticsTest, HostStatusesAndTheRequestRing) {
  diagnostics_.observeStatus(Json(R"({"state":"exploded"})"), std::nullopt);
  EXPECT_FALSE(diagnostics_.snapshot({}).contains("lastHostStatus"));
  // Covers the odd members together: a `strictMode` that is no boolean is left out, a null
  // `errorCode` gives way to `error`, and the session id is reduced to whether one was present. As
  // no session was expected, the match is null rather than false.
  diagnostics_.observeStatus(Json(R"({"state":"failed","sessionId":"s1","healthy":false,
                                      "strictMode":"yes","errorCode":null,"error":"vuru_config_rejected",
                                      "protectionActive":true})"),
                             std::nullopt);
  EXPECT_EQ(Written(diagnostics_.snapshot({})["lastHostStatus"]),
            R"({"state":"failed","receivedAt":"2025-12-15T12:00:00.123Z","sessionPresent":true,)"
            R"("sessionMatchesExpected":null,"healthy":false,"protectionActive":true,)"
            R"("errorCode":"vuru_config_rejected"})");

  // The oldest record, which the twelve that follow must push out of the ring.
  diagnostics_.recordIpc("connect_vuru_vpn", -5ms, "rejected", QStringLiteral("vuru_config_rejected"),
                         -1, 3 << 20);
  for (int i = 0; i < 12; ++i) {
    diagnostics_.recordIpc("vuru_vpn_status", std::chrono::hours(2), "passed", std::nullopt,
                           5'000'000'000LL);
  }
  const ordered_json ring = diagnostics_.snapshot({})["ipc"];
  ASSERT_EQ(ring.size(), 12u);
  // The first entry is now a status request, so the connect is gone. Two hours are cut to one,
  // 3600000 ms, and the exit code 5'000'000'000 to 4294967295, the largest unsigned 32-bit value.
  EXPECT_EQ(Written(ring[0]), R"({"method":"vuru_vpn_status","result":"passed","elapsedMs":3600000,)"
                              R"("at":"2025-12-15T12:00:00.123Z","exitCode":4294967295})");
  diagnostics_.recordIpc("magic", 1ms, "maybe", QStringLiteral("timeout"), -1, 3 << 20);
  // Unknown names become "unknown", an exit code of -1 is kept as it is, and 3 << 20 = 3145728
  // bytes are cut to 2097152, which is 2 << 20.
  EXPECT_EQ(Written(diagnostics_.snapshot({})["ipc"].back()),
            R"({"method":"unknown","result":"unknown","elapsedMs":1,)"
            R"("at":"2025-12-15T12:00:00.123Z","code":"timeout","exitCode":-1,"stdoutBytes":2097152})");
  diagnostics_.beginAttempt();
  EXPECT_EQ(diagnostics_.snapshot({})["ipc"].size(), 12u);
}

}  // namespace
}  // namespace vantora::ui::diagnostics
