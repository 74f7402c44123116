// The support report's own reading of its evidence: findings (what was seen, in which archive
// entry, what support should do next) derived from the session status and the routing trace,
// and the fixed list of what the archive covers. Russian wording, as support reads it.
#pragma once

#include <string>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/vuru/report/collectors.h"
#include "client/runtime/vuru/report/routing_trace.h"
#include "client/runtime/vuru/session/status.h"

namespace vantora::vuru {

struct vuruDiagnosticFinding {
  std::string code, severity, evidence, meaning, next;
};

struct vuruDiagnosticCapability {
  std::string area, evidence, status;
};

struct vuruDiagnosis {
  std::string capture_id;
  WallTime at;
  std::vector<vuruDiagnosticFinding> findings;
  std::vector<vuruDiagnosticCapability> capabilities;
};

// The findings of the status and the routing report, and the eight capabilities.
vuruDiagnosis buildVuruDiagnosis(const std::string& capture_id, WallTime now,
                                 const VuruVPNStatus& status, const VuruRoutingReport& routing);

// The report's own findings: sources left out by the archive limit (`skipped` of them) and
// every collection check that did not collect.
void addArchiveFindings(vuruDiagnosis& d, int skipped,
                        const std::vector<vuruDiagnosticCollectionCheck>& checks);

std::string DiagnosisJson(const vuruDiagnosis& d);
std::string renderVuruDiagnosis(const vuruDiagnosis& d);

}  // namespace vantora::vuru
