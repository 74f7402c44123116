/*
 * Derives support findings from values handed in, without reading files or the clock, and renders
 * them as JSON and as plain text. buildVuruDiagnosis creates the record, and addArchiveFindings
 * appends to the same list once the outcome of the collection is known. DiagnosisJson and
 * renderVuruDiagnosis only read the record, so whatever is added after they run is absent from
 * their output. Findings stay in the order they were appended and are not sorted by severity.
 */
#include "client/runtime/vuru/report/diagnosis.h"

#include <nlohmann/json.hpp>
#include <set>

#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/vuru/report/archive_json.h"

namespace vantora::vuru {
namespace {

using std::chrono::seconds;

// All five parameters are strings in the field order of the struct, so two swapped arguments still
// compile and end up under the wrong label.
vuruDiagnosticFinding Finding(std::string code, std::string severity, std::string evidence,
                              std::string meaning, std::string next) {
  return {std::move(code), std::move(severity), std::move(evidence), std::move(meaning),
          std::move(next)};
}

}  // namespace

// The result has at least two findings: one of the two health findings and the closing one about
// server evidence. A healthy, freshly checked session without failed stages, with its strict guard
// in place if selected and every routing event attributed, gets exactly those two.
vuruDiagnosis buildVuruDiagnosis(const std::string& capture_id, WallTime now,
                                 const VuruVPNStatus& s, const VuruRoutingReport& r) {
  vuruDiagnosis d;
  d.capture_id = capture_id;
  d.at = now;
  // Only the application_routing status depends on the input; the other rows are constants. An
  // empty evidence string means no archive entry covers the area, and DiagnosisJson then omits the
  // key.
  d.capabilities = {
      {"service_lifecycle", "service-status.txt, connection-diagnostics.json", "snapshot"},
      {"routing_dns_interfaces", "ipconfig.txt, route-print.txt, dns-servers.txt, wintun-adapter.txt",
       "snapshot"},
      {"application_routing", "application-routing.json",
       r.available ? "observed_decisions" : "unavailable"},
      {"server_path_correlation", "", "not_collected"},
      {"per_transport_udp_delivery", "", "not_measured"},
      {"game_rtt_jitter_loss", "", "not_measured"},
      {"path_mtu", "", "not_measured"},
      {"effective_wfp_full_inventory", "", "not_collected"},
  };
  const bool connected = s.state == kStateConnected;
  if (connected && s.healthy) {
    d.findings.push_back(Finding(
        "health_is_not_application_delivery", "info", "connection-diagnostics.json",
        "Проверки Vantora проходят; это не подтверждает работу конкретного приложения или UDP.",
        "Проверить application-routing.json и сопоставить со временем проблемы."));
  } else {
    d.findings.push_back(Finding(
        "client_not_healthy", "warning", "service-status.txt",
        "Служба не подтверждает здоровое подключение.",
        "Сопоставить ошибки и этапы admission/profile/engine/health/cleanup в "
        "connection-diagnostics.json."));
  }
  // The null test must come first, as the other two dereference the optional. Both limits are
  // inclusive: with now at 12:00:00, checks from 11:59:30 to 12:00:05 count as current, while
  // 11:59:29 and 12:00:06 are reported. This applies in any session state, so it can accompany
  // client_not_healthy.
  if (!s.checked_at || *s.checked_at < now - seconds(30) || *s.checked_at > now + seconds(5)) {
    d.findings.push_back(Finding(
        "health_observation_stale", "warning", "service-status.txt",
        "Время последней проверки отсутствует, устарело или находится в будущем.",
        "Повторить отчёт и проверить время устройства; не принимать старый health за текущее "
        "состояние."));
  }
  if (s.strict_mode && connected && !s.protection_active) {
    d.findings.push_back(Finding("strict_guard_not_active", "warning", "service-status.txt",
                                 "Strict выбран, но дополнительный guard службы не подтверждён.",
                                 "Проверить guard_verify и детали WFP; сам флаг не устанавливает "
                                 "причину."));
  }
  if (s.diagnostics) {
    std::set<std::string> seen;
    std::vector<const ConnectionCheck*> all;
    for (const ConnectionCheck& c : s.diagnostics->checks) all.push_back(&c);
    for (const ConnectionCheck& c : s.diagnostics->probe_checks) all.push_back(&c);
    for (const ConnectionCheck* c : all) {
      // The result is tested before the stage is inserted, so a passed check does not claim its
      // stage. If a stage passes in checks and fails in probe_checks, the failure is still
      // reported; if it fails in both, one finding appears. Reversing the two tests would let an
      // earlier success hide a later failure.
      if (c->result != "failed" || !seen.insert(c->stage).second) continue;
      d.findings.push_back(Finding(
          "failed_stage_" + c->stage, "warning", "connection-diagnostics.json",
          "Зафиксирован отказ этапа " + c->stage +
              "; успешные проверки других путей его не отменяют.",
          "Сопоставить endpoint, code и timestamp; отдельно проверить, повторяется ли отказ на "
          "нужном приложении."));
    }
  }
  if (r.available && !r.events.empty()) {
    size_t unknown = 0;
    for (const VuruRouteEvent& e : r.events) {
      // An event lacking both is counted once: among 10 events, one with pid 0 and two others
      // without a process name give "3 из 10".
      if (e.pid == 0 || e.process.empty()) ++unknown;
    }
    if (unknown > 0) {
      d.findings.push_back(Finding(
          "process_attribution_incomplete", "gap", "application-routing.json",
          "Не удалось определить приложение для " + std::to_string(unknown) + " из " +
              std::to_string(r.events.size()) + " решений маршрутизатора.",
          "Использовать время, protocol/port и endpoint alias; неизвестные соединения не "
          "приписывать игре."));
    }
  } else {
    d.findings.push_back(Finding(
        "application_route_evidence_missing", "gap", "application-routing.json",
        "Нет наблюдений, позволяющих определить маршрут приложения.",
        "Воспроизвести проблему после подключения новой версии клиента и сформировать отчёт, "
        "пока приложение работает."));
  }
  d.findings.push_back(Finding(
      "server_evidence_missing", "gap", "diagnostic-manifest.json",
      "В клиентском архиве нет наблюдений серверной стороны, связанных с этим captureId.",
      "Собрать серверные данные отдельно; близость времени и здоровый сервер не доказывают "
      "прохождение конкретного потока."));
  return d;
}

// Appends without looking for earlier entries, so a second call with the same arguments would
// duplicate the findings.
void addArchiveFindings(vuruDiagnosis& d, int skipped,
                        const std::vector<vuruDiagnosticCollectionCheck>& checks) {
  if (skipped > 0) {
    d.findings.push_back(Finding(
        "artifact_size_limit", "gap", "diagnostic-manifest.json",
        "Не приложено источников из-за лимита архива: " + std::to_string(skipped) + ".",
        "Проверить список пропущенных файлов; не считать неполный архив доказательством "
        "отсутствия ошибок."));
  }
  for (const vuruDiagnosticCollectionCheck& c : checks) {
    // Any status other than this exact word yields a finding, "partial" included. Checks are not
    // merged: they share one code, and the evidence field tells the artifacts apart.
    if (c.status == "collected") continue;
    d.findings.push_back(Finding(
        "collection_incomplete", "gap", c.artifact, "Сбор источника не завершён: " + c.code,
        "Повторить сбор и проверить ограничения доступа или таймаут; отсутствие данных не "
        "считать успешной проверкой."));
  }
}

std::string DiagnosisJson(const vuruDiagnosis& d) {
  // The ordered type keeps keys as inserted; plain nlohmann::json would sort them and put "at"
  // before "schema".
  nlohmann::ordered_json j;
  j["schema"] = 1;
  j["captureId"] = d.capture_id;
  j["at"] = timefmt::FormatRFC3339Nano(d.at);
  // Created up front so that an empty list is written as an array and the key is still present.
  j["findings"] = nlohmann::ordered_json::array();
  for (const vuruDiagnosticFinding& f : d.findings) {
    j["findings"].push_back({{"code", f.code},
                             {"severity", f.severity},
                             {"evidence", f.evidence},
                             {"meaning", f.meaning},
                             {"next", f.next}});
  }
  j["capabilities"] = nlohmann::ordered_json::array();
  for (const vuruDiagnosticCapability& c : d.capabilities) {
    nlohmann::ordered_json o;
    o["area"] = c.area;
    if (!c.evidence.empty()) o["evidence"] = c.evidence;
    o["status"] = c.status;
    j["capabilities"].push_back(std::move(o));
  }
  return ArchiveJson(j);
}

std::string renderVuruDiagnosis(const vuruDiagnosis& d) {
  std::string out = "ДИАГНОСТИКА VANTORA\nCapture ID: " + d.capture_id +
                    "\nUTC: " + timefmt::FormatRFC3339(d.at) + "\n\n";
  for (const vuruDiagnosticFinding& f : d.findings) {
    out += "[" + f.severity + "] " + f.code + "\nФакт: " + f.meaning + "\nИсточник: " +
           f.evidence + "\nДальше: " + f.next + "\n\n";
  }
  out += "Покрытие (snapshot — снимок, не доказательство доставки):\n";
  for (const vuruDiagnosticCapability& c : d.capabilities) {
    out += "- " + c.area + ": " + c.status + "\n";
  }
  return out;
}

}  // namespace vantora::vuru
