// The coexistence report: which other products' sublayers sit at or above the crash guard's
// weight, with sanitised names, their providers' services and those services' processes, so the
// user can see what competes with the guard. Plus the failure code a competing filter carries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/filter/priority.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::networkhost::filter {

inline constexpr std::string_view kCoexistenceKind = "wfp_priority_conflict";
inline constexpr std::string_view kCompetingFilterFailureCode = "vuru_protection_competing_filter";
inline constexpr std::string_view kRedactedLabel = "[redacted]";
inline constexpr size_t kMaxCoexistenceRows = 64;
inline constexpr size_t kMaxLabelCodePoints = 96;

// One foreign sublayer of equal or higher weight; empty texts and a zero process id are left out
// of the JSON.
struct CoexistenceRow {
  std::string name;
  std::string provider_key;
  std::string provider_name;
  std::string sublayer_key;
  uint16_t weight = 0;
  std::string service;
  uint32_t process_id = 0;
  friend bool operator==(const CoexistenceRow&, const CoexistenceRow&) = default;
};

struct CoexistenceDetails {
  uint16_t own_weight = 0;
  std::vector<CoexistenceRow> higher_sublayers;
  bool truncated = false;
  std::optional<std::string> conflicting_sublayer_key;
  friend bool operator==(const CoexistenceDetails&, const CoexistenceDetails&) = default;
};

// Service name -> process id, 0 when unknown.
using ServiceProcessLookup = std::function<uint32_t(std::string_view service)>;

// Foreign sublayers (not the own one, not of the own provider) at or above the own weight, the
// conflicting one first, then by weight and key; at most kMaxCoexistenceRows. The lookup, when
// given, is asked once per distinct service name of the kept rows.
CoexistenceDetails DescribeCoexistence(const platform::WfpSublayer& own,
                                       const std::vector<platform::WfpSublayer>& sublayers,
                                       const std::vector<platform::WfpProvider>& providers,
                                       const ServiceProcessLookup& lookup,
                                       const std::vector<platform::WfpGuid>& conflicting);

// The compact JSON of the report, keys in their fixed order.
Result<std::string> CoexistenceJson(const CoexistenceDetails& details);

// A name from another product made safe to show: control and format characters removed;
// kRedactedLabel when it looks like a URL, a path, an assignment, an address, a credential word
// or a long token; else trimmed to at most kMaxLabelCodePoints code points.
std::string DiagnosticLabel(std::string_view text);

// The process running the named service, 0 when it is unknown or not running.
uint32_t ServiceProcessId(std::string_view service);

// A competing-filter finding with its report: `error` is the priority check's error, `details`
// the report's JSON.
struct CoexistenceError {
  Error error;
  std::string details;
};

// The finding of the priority check with its report over the same listings, the process ids
// looked up with ServiceProcessId and the finding's sublayer as the conflicting one.
CoexistenceError NewCoexistenceError(const platform::WfpSublayer& own,
                                     const std::vector<platform::WfpSublayer>& sublayers,
                                     const std::vector<platform::WfpProvider>& providers,
                                     const PriorityConflict& conflict);

// kCompetingFilterFailureCode when the chain holds the competing-priority error.
std::optional<std::string_view> VuruFailureCode(const Error& error);

}  // namespace vantora::networkhost::filter
