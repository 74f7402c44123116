/*
 * Builds the two fixed records and turns a status record into its JSON document by appending
 * members to a writer in a set order. StatusJson nests the output of DiagnosticsJson, which in
 * turn nests the check lists. Nothing here derives or corrects a value: the caller must pass a
 * record that is already final.
 */
#include "client/runtime/vuru/session/status.h"

#include "client/runtime/internal/timefmt/timefmt.h"

namespace vantora::vuru {

VuruVPNStatus IdleRecord() {
  VuruVPNStatus s;
  s.state = kStateIdle;
  s.cleanup_verified = true;
  return s;
}

VuruVPNStatus RecoveryRecord() {
  VuruVPNStatus s;
  s.state = kStateRecoveryRequired;
  s.error = "vuru_cleanup_unconfirmed";
  return s;
}

vantora::json::Writer DiagnosticsJson(const ConnectionDiagnostics& d) {
  vantora::json::Writer w;
  w.Field("schema", d.schema)
      .Field("attempt", d.attempt)
      .Field("observedAt", timefmt::FormatRFC3339NanoLocal(d.observed_at))
      .Field("engineRunning", d.engine_running)
      .Array("checks", ConnectionChecksJson(d.checks));
  if (!d.probe_checks.empty()) w.Array("probeChecks", ConnectionChecksJson(d.probe_checks));
  return w;
}

vantora::json::Writer StatusJson(const VuruVPNStatus& s) {
  vantora::json::Writer w;
  w.Field("state", s.state).FieldOmitEmpty("sessionId", s.session_id).Field("healthy", s.healthy);
  if (s.checked_at) w.Field("checkedAt", timefmt::FormatRFC3339NanoLocal(*s.checked_at));
  if (s.connected_since) {
    w.Field("connectedSince", timefmt::FormatRFC3339NanoLocal(*s.connected_since));
  }
  // Presence decides, not the value: a ping of 0 is written as 0, and an unset one leaves the
  // member out.
  if (s.ping_ms) w.Field("pingMs", *s.ping_ms);
  w.Field("cleanupVerified", s.cleanup_verified)
      .Field("protectionActive", s.protection_active)
      .FieldOmitEmpty("reconnectAttempt", s.reconnect_attempt)
      .FieldOmitEmpty("error", s.error)
      .FieldOmitEmpty("errorCode", s.error_code)
      .FieldOmitEmpty("errorMessage", s.error_message);
  // Goes in unquoted as a JSON value, so text that is not valid JSON makes the later Dump fail.
  if (!s.details.empty()) w.Raw("details", s.details);
  w.Field("strictMode", s.strict_mode).FieldOmitEmpty("fallbackDirect", s.fallback_direct);
  if (s.diagnostics) w.Field("diagnostics", DiagnosticsJson(*s.diagnostics));
  return w;
}

}  // namespace vantora::vuru
