/*
 * Pins the JSON form of the status record with a record that has each member set, the two fixed
 * records, and a record whose details are broken. The expected documents are spelled out as text,
 * so a change in member order, naming or omission fails the comparison. Times in the host's offset
 * go through the same formatter as the code, because their text depends on the machine.
 */
#include "client/runtime/vuru/session/status.h"

#include <gtest/gtest.h>

#include <string>

#include "client/runtime/internal/timefmt/timefmt.h"

namespace vantora::vuru {
namespace {

// This is 2023-11-14T22:13:20Z, the text expected for the checks below.
const WallTime kAt = WallTime(std::chrono::seconds(1'700'000'000));

TEST(StatusJsonTest, EveryMemberInOrderWhenSet) {
  VuruVPNStatus s;
  s.state = "connected";
  s.session_id = std::string(64, 'a');
  s.healthy = true;
  s.checked_at = kAt;
  s.connected_since = kAt - std::chrono::seconds(90);
  s.ping_ms = 0;  // a measured 0 ms is still a measurement
  // Cleanup, health, protection and strict mode are written even when false, unlike the fallback
  // flag, which is left out.
  s.cleanup_verified = false;
  s.protection_active = true;
  s.reconnect_attempt = 2;
  s.error = "vuru_reconnect_retry";
  s.error_code = "vuru_reconnect_retry";
  s.error_message = "m";
  s.details = R"({"kind":"wfp_priority_conflict","ownWeight":7})";
  s.strict_mode = true;
  s.fallback_direct = true;
  ConnectionCheck check{.stage = "dns",
                        .endpoint = "primary",
                        .result = "failed",
                        .code = "vuru_dns_timeout",
                        .answer_count = 0,
                        .elapsed_ms = 3000,
                        .at = kAt};
  s.diagnostics = ConnectionDiagnostics{.attempt = 3,
                                        .observed_at = kAt,
                                        .engine_running = true,
                                        .checks = {check},
                                        .probe_checks = {check}};
  const std::string local = timefmt::FormatRFC3339NanoLocal(kAt);
  const std::string since = timefmt::FormatRFC3339NanoLocal(kAt - std::chrono::seconds(90));
  // The check's own time is expected in UTC, unlike the times of the surrounding document, so it
  // can be fixed text.
  const std::string check_json =
      R"({"stage":"dns","endpoint":"primary","result":"failed","code":"vuru_dns_timeout",)"
      R"("answerCount":0,"elapsedMs":3000,"at":"2023-11-14T22:13:20Z"})";
  EXPECT_EQ(*StatusJson(s).Dump(),
            R"({"state":"connected","sessionId":")" + s.session_id +
                R"(","healthy":true,"checkedAt":")" + local + R"(","connectedSince":")" + since +
                R"(","pingMs":0,"cleanupVerified":false,"protectionActive":true,)"
                R"("reconnectAttempt":2,"error":"vuru_reconnect_retry",)"
                R"("errorCode":"vuru_reconnect_retry","errorMessage":"m",)"
                R"("details":{"kind":"wfp_priority_conflict","ownWeight":7},"strictMode":true,)"
                R"("fallbackDirect":true,"diagnostics":{"schema":1,"attempt":3,"observedAt":")" +
                local + R"(","engineRunning":true,"checks":[)" + check_json +
                R"(],"probeChecks":[)" + check_json + "]}}");
}

// Neither record has diagnostics, so that member is missing here, although a status reported by
// the controller carries it.
TEST(StatusJsonTest, FixedRecords) {
  EXPECT_EQ(*StatusJson(IdleRecord()).Dump(),
            R"({"state":"idle","healthy":false,"cleanupVerified":true,"protectionActive":false,)"
            R"("strictMode":false})");
  EXPECT_EQ(*StatusJson(RecoveryRecord()).Dump(),
            R"({"state":"recovery_required","healthy":false,"cleanupVerified":false,)"
            R"("protectionActive":false,"error":"vuru_cleanup_unconfirmed","strictMode":false})");
}

// The writer takes the raw text without complaint; the error surfaces at Dump, so callers must
// check its result.
TEST(StatusJsonTest, DetailsThatAreNotJsonFailTheDocument) {
  VuruVPNStatus s = IdleRecord();
  s.details = "{not json";
  EXPECT_FALSE(StatusJson(s).Dump().has_value());
}

}  // namespace
}  // namespace vantora::vuru
