#include "client/runtime/networkhost/filter/coexistence.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/networkhost/filter/priority.h"
#include "client/runtime/platform/scm/service_table.h"

namespace vantora::networkhost::filter {
namespace {

using platform::WfpGuid;
using platform::WfpProvider;
using platform::WfpSublayer;

// What makes a label unsafe to show: a URL's scheme separator, a path, assignment or address
// character, a credential word, a long token or a dotted IPv4 address. Case-insensitive with
// Unicode case folding, so the Kelvin sign reads as "k" and the long s as "s" ("to\u212Aen" is
// "token"); `\b` and `\d` stay ASCII. RE2 runs in time linear in the label and never recurses
// on its length, so a label of any size is safe to test.
constexpr std::string_view kUnsafeLabelPattern =
    R"re((?i)(://|[\\/:=@]|\b(?:token|password|secret|bearer|privatekey)\b|[a-z0-9_+.-]{32,}|\b\d{1,3}(?:\.\d{1,3}){3}\b))re";

// Compiled once, on first use, and shared read-only by every thread.
const RE2& UnsafeLabelPattern() {
  static const RE2* const pattern = [] {
    RE2::Options options;  // UTF-8: DiagnosticLabel hands it valid UTF-8 only
    options.set_log_errors(false);
    auto* re = new RE2(kUnsafeLabelPattern, options);
    // A constant pattern that does not compile is a fault of this file.
    if (!re->ok()) std::abort();
    return re;
  }();
  return *pattern;
}

bool UnsafeLabel(std::string_view text) { return RE2::PartialMatch(text, UnsafeLabelPattern()); }

bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The row order: the conflicting sublayer first, then the heaviest, then by key.
bool RowBefore(const CoexistenceRow& a, const CoexistenceRow& b,
               const std::optional<std::string>& conflicting) {
  if (conflicting) {
    const bool a_first = a.sublayer_key == *conflicting;
    const bool b_first = b.sublayer_key == *conflicting;
    if (a_first != b_first) return a_first;
  }
  if (a.weight != b.weight) return a.weight > b.weight;
  return a.sublayer_key < b.sublayer_key;
}

vantora::json::Writer RowWriter(const CoexistenceRow& row) {
  vantora::json::Writer w;
  w.Field("name", row.name).Field("providerKey", row.provider_key);
  w.FieldOmitEmpty("providerName", row.provider_name);
  w.Field("sublayerKey", row.sublayer_key).Field("weight", row.weight);
  w.FieldOmitEmpty("service", row.service).FieldOmitEmpty("processId", row.process_id);
  return w;
}

}  // namespace

std::string DiagnosticLabel(std::string_view text) {
  std::string visible;
  visible.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const strings::DecodedRune d = strings::DecodeUtf8Lossy(text, i);
    i += d.width;
    if (IsControl(d.rune) || strings::IsUnicodeFormat(d.rune)) continue;
    strings::AppendUtf8(visible, d.rune);
  }
  if (UnsafeLabel(visible)) return std::string(kRedactedLabel);
  const std::string_view trimmed = strings::TrimUnicodeSpace(visible);
  size_t end = 0;
  for (size_t kept = 0; end < trimmed.size() && kept < kMaxLabelCodePoints; ++kept) {
    end += strings::DecodeUtf8Lossy(trimmed, end).width;
  }
  return std::string(trimmed.substr(0, end));
}

uint32_t ServiceProcessId(std::string_view service) {
  Result<platform::ProcessId> pid = platform::ServicePid(service);
  if (!pid || *pid <= 0) return 0;
  return static_cast<uint32_t>(*pid);
}

CoexistenceDetails DescribeCoexistence(const WfpSublayer& own,
                                       const std::vector<WfpSublayer>& sublayers,
                                       const std::vector<WfpProvider>& providers,
                                       const ServiceProcessLookup& lookup,
                                       const std::vector<WfpGuid>& conflicting) {
  CoexistenceDetails details;
  details.own_weight = own.weight;
  if (!conflicting.empty()) details.conflicting_sublayer_key = WfpTextKey(conflicting.front());

  std::map<WfpGuid, const WfpProvider*> by_key;
  for (const WfpProvider& provider : providers) by_key.try_emplace(provider.key, &provider);

  std::vector<CoexistenceRow> rows;
  for (const WfpSublayer& sublayer : sublayers) {
    if (sublayer.key == own.key || sublayer.provider == own.provider ||
        sublayer.weight < own.weight) {
      continue;
    }
    CoexistenceRow row;
    row.name = DiagnosticLabel(sublayer.name);
    row.provider_key = WfpTextKey(sublayer.provider.value_or(platform::kWfpZeroGuid));
    row.sublayer_key = WfpTextKey(sublayer.key);
    row.weight = sublayer.weight;
    if (sublayer.provider) {
      if (auto it = by_key.find(*sublayer.provider); it != by_key.end()) {
        row.provider_name = DiagnosticLabel(it->second->name);
        row.service = DiagnosticLabel(it->second->service_name);
      }
    }
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    return RowBefore(a, b, details.conflicting_sublayer_key);
  });
  if (rows.size() > kMaxCoexistenceRows) {
    rows.resize(kMaxCoexistenceRows);
    details.truncated = true;
  }
  if (lookup) {
    std::map<std::string, uint32_t> asked;
    for (CoexistenceRow& row : rows) {
      if (row.service.empty() || row.service == kRedactedLabel) continue;
      auto [it, fresh] = asked.try_emplace(row.service, 0);
      if (fresh) it->second = lookup(row.service);
      row.process_id = it->second;
    }
  }
  details.higher_sublayers = std::move(rows);
  return details;
}

Result<std::string> CoexistenceJson(const CoexistenceDetails& details) {
  std::vector<vantora::json::Writer> rows;
  rows.reserve(details.higher_sublayers.size());
  for (const CoexistenceRow& row : details.higher_sublayers) rows.push_back(RowWriter(row));
  vantora::json::Writer w;
  w.Field("kind", kCoexistenceKind).Field("ownWeight", details.own_weight);
  w.Array("higherSublayers", rows);
  if (details.truncated) w.Field("truncated", true);
  if (details.conflicting_sublayer_key) {
    w.Field("conflictingSublayerKey", *details.conflicting_sublayer_key);
  }
  return w.Dump();
}

CoexistenceError NewCoexistenceError(const WfpSublayer& own,
                                     const std::vector<WfpSublayer>& sublayers,
                                     const std::vector<WfpProvider>& providers,
                                     const PriorityConflict& conflict) {
  CoexistenceDetails details =
      DescribeCoexistence(own, sublayers, providers, ServiceProcessId, {conflict.sublayer});
  // Every text in the report went through DiagnosticLabel or is a key, so it always encodes.
  Result<std::string> json = CoexistenceJson(details);
  return CoexistenceError{conflict.error, json ? std::move(*json) : std::string()};
}

std::optional<std::string_view> VuruFailureCode(const Error& error) {
  if (error.Is(ErrVuruPriorityConflict)) return kCompetingFilterFailureCode;
  return std::nullopt;
}

}  // namespace vantora::networkhost::filter
