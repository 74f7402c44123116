// The report's diagnosis: which findings a status and a routing report give, and how it reads.
#include "client/runtime/vuru/report/diagnosis.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantora::vuru {
namespace {

using std::chrono::seconds;

// Reduces a diagnosis to its codes in stored order, so comparing two vectors also catches a
// reordered, repeated or extra finding.
std::vector<std::string> Codes(const vuruDiagnosis& d) {
  std::vector<std::string> codes;
  for (const vuruDiagnosticFinding& f : d.findings) codes.push_back(f.code);
  return codes;
}

// Each row pairs a status with a routing report and lists the complete expected codes in order:
// health first, then staleness or the strict guard, then routing evidence, then server evidence.
TEST(BuildVuruDiagnosis, Table) {
  const WallTime at = WallTime{} + seconds(1'800'000'000);
  VuruRoutingReport routed;
  routed.available = true;
  // Two events with only the first given a process: the capture has evidence, but one event has no
  // owner. This is what yields process_attribution_incomplete in place of
  // application_route_evidence_missing.
  routed.events.resize(2);
  routed.events[0].pid = 7;
  routed.events[0].process = "game.exe";
  VuruRoutingReport empty;

  auto status = [&](std::string state, bool healthy, std::optional<WallTime> checked,
                    bool strict = false, bool protection = true) {
    VuruVPNStatus s;
    s.state = std::move(state);
    s.healthy = healthy;
    s.checked_at = checked;
    s.strict_mode = strict;
    s.protection_active = protection;
    return s;
  };
  struct Case {
    const char* name;
    VuruVPNStatus status;
    const VuruRoutingReport* routing;
    std::vector<std::string> codes;
  };
  // The rows pin the edges of freshness: 30 s old is fresh, 31 s old is stale, and a check time 6
  // s ahead of the report counts as stale too. The last row shows that "Connected" does not match
  // "connected", which also suppresses the strict guard finding although strict mode is on without
  // protection.
  const Case cases[] = {
      {"healthy, checked 10 s before", status("connected", true, at - seconds(10)), &routed,
       {"health_is_not_application_delivery", "process_attribution_incomplete",
        "server_evidence_missing"}},
      {"exactly 30 s before is fresh", status("connected", true, at - seconds(30)), &empty,
       {"health_is_not_application_delivery", "application_route_evidence_missing",
        "server_evidence_missing"}},
      {"31 s before is stale", status("connected", true, at - seconds(31)), &empty,
       {"health_is_not_application_delivery", "health_observation_stale",
        "application_route_evidence_missing", "server_evidence_missing"}},
      {"6 s in the future is stale", status("connected", true, at + seconds(6)), &empty,
       {"health_is_not_application_delivery", "health_observation_stale",
        "application_route_evidence_missing", "server_evidence_missing"}},
      {"never checked", status("idle", false, std::nullopt), &empty,
       {"client_not_healthy", "health_observation_stale", "application_route_evidence_missing",
        "server_evidence_missing"}},
      {"strict without its guard", status("connected", true, at, true, false), &empty,
       {"health_is_not_application_delivery", "strict_guard_not_active",
        "application_route_evidence_missing", "server_evidence_missing"}},
      {"letter case is not connected", status("Connected", true, at, true, false), &empty,
       {"client_not_healthy", "application_route_evidence_missing", "server_evidence_missing"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Codes(buildVuruDiagnosis("id", at, c.status, *c.routing)), c.codes) << c.name;
  }
}

// Covers merging of the two check lists and the findings appended after the archive is built, then
// both output forms of the same diagnosis.
TEST(BuildVuruDiagnosis, OneFindingPerFailedStageAndArchiveFindings) {
  const WallTime at = WallTime{} + seconds(1'800'000'000);
  VuruVPNStatus s;
  s.state = "failed";
  // Checked at the report's own time, so no staleness finding mixes into the expected list.
  s.checked_at = at;
  s.diagnostics = ConnectionDiagnostics{};
  auto check = [](std::string stage, std::string result) {
    ConnectionCheck c;
    c.stage = std::move(stage);
    c.result = std::move(result);
    return c;
  };
  // The dns stage fails here and again in probe_checks but must give a single failed_stage_dns;
  // the passed tcp stage must give nothing.
  s.diagnostics->checks = {check("dns", "failed"), check("tcp", "passed")};
  s.diagnostics->probe_checks = {check("dns", "failed"), check("https", "failed")};
  VuruRoutingReport r;
  vuruDiagnosis d = buildVuruDiagnosis("cafe", at, s, r);
  // Two sources were left out for size and one of the two listed sources failed, so exactly two
  // findings are appended; the collected ipconfig.txt adds none.
  addArchiveFindings(d, 2, {{"ipconfig.txt", "collected", "", 1},
                            {"route-print.txt", "failed", "timeout", 8000}});
  EXPECT_EQ(Codes(d), (std::vector<std::string>{
                          "client_not_healthy", "failed_stage_dns", "failed_stage_https",
                          "application_route_evidence_missing", "server_evidence_missing",
                          "artifact_size_limit", "collection_incomplete"}));
  EXPECT_EQ(d.findings.back().evidence, "route-print.txt");
  EXPECT_EQ(d.findings.back().meaning, "Сбор источника не завершён: timeout");
  // Index 5 is artifact_size_limit: five findings from the build come before it, at 0 to 4.
  EXPECT_EQ(d.findings[5].meaning, "Не приложено источников из-за лимита архива: 2.");

  const nlohmann::json j = nlohmann::json::parse(DiagnosisJson(d));
  ASSERT_EQ(j["capabilities"].size(), 8u);
  EXPECT_EQ(j["capabilities"][2]["status"], "unavailable");
  // Adds one for each capability lacking an "evidence" key, so 5 of the 8 have none and 3 name
  // their evidence.
  int without_evidence = 0;
  for (const nlohmann::json& c : j["capabilities"]) without_evidence += !c.contains("evidence");
  EXPECT_EQ(without_evidence, 5);
  const std::string text = renderVuruDiagnosis(d);
  EXPECT_TRUE(text.starts_with("ДИАГНОСТИКА VANTORA\nCapture ID: cafe\nUTC: "));
  EXPECT_NE(text.find("- path_mtu: not_measured\n"), std::string::npos);
  EXPECT_EQ(text.find("wintun-adapter.txt"), std::string::npos) << "evidence is not printed";
}

}  // namespace
}  // namespace vantora::vuru
