/*
 * Proves that the machine's network is the same before and after a child process by comparing
 * encoded observations byte for byte. ObserveWindowsV1Network builds one sorted JSON document from
 * interfaces, routes and stored DNS values, and the audit class runs it twice per step between
 * gate and baseline checks. The steps go Capture, Verify, Release; each can be attempted once, and
 * they share the owner, the captured text and the progress flags under one mutex. Capture gives
 * the owner back, while Verify keeps it for Release. PrepareWindowsV1NativeRetirementAudit
 * connects the class to the real lease, journals and observation.
 */
#include "client/runtime/protected/retirement_audit.h"

#include <algorithm>
#include <set>
#include <utility>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/networkhost/dns/journal.h"
#include "client/runtime/networkhost/dns/watched_journal.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/ownership/network_owner_lease.h"
#include "client/runtime/networkhost/recovery/gate.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"
#include "client/runtime/protected/lease_owner.h"
#include "client/runtime/protected/path_trust.h"

namespace vantora::protecteddeploy {
namespace {

namespace inventory = networkhost::inventory;

// These two are values of the Windows interface operational status, and the next is the interface
// type of a software loopback. ObserveWindowsV1Network compares them with the raw numbers in the
// inventory rows.
constexpr uint32_t kOperStatusDown = 2;
constexpr uint32_t kOperStatusNotPresent = 6;
constexpr uint32_t kSoftwareLoopback = 24;

Status AuditCheck(const Context& ctx, const std::function<Status()>& step) {
  return AssemblyCheck(ctx, step, ErrWindowsV1NetworkAudit);
}

// Appends the reason to the audit's error, as in "interface inventory: no interfaces" after the
// code and a colon. The detail serves direct callers of ObserveWindowsV1Network; the audit's own
// Observe replaces it with the plain error.
Error Detailed(const std::string& what) {
  return Error::Wrap("", ErrWindowsV1NetworkAudit, ": " + what);
}

// The bytes go out as Base64 because a registry value can hold data that is not valid JSON text.
// An absent value and a present but empty one both have empty data and differ in the present
// field.
json::Writer ValueJSON(const WindowsV1DNSValue& v) {
  json::Writer w;
  w.Field("present", v.present)
      .Field("type", v.type)
      .Field("data", crypto::Base64Encode(crypto::ByteView(v.data.data(), v.data.size())));
  return w;
}

// keyPresent is written separately so that a missing key and a key without either value give
// different bytes.
json::Writer DNSJSON(const WindowsV1DNSObservation& o) {
  json::Writer w;
  w.Field("interfaceId", o.interface_id)
      .Field("family", o.family)
      .Field("keyPresent", o.key_present)
      .Field("NameServer", ValueJSON(o.name_server))
      .Field("ProfileNameServer", ValueJSON(o.profile_name_server));
  return w;
}

// Looks the index up again and compares the identifier it now belongs to with the row's. A failed
// lookup counts as a mismatch.
bool SameID(const Context& ctx, const inventory::InterfaceSnapshot& row) {
  Result<std::string> id = inventory::InterfaceID(ctx, row.Index);
  return id && strings::EqualsIgnoreAsciiCase(*id, row.ID);
}

}  // namespace

// Asks for the size first, then reads the data and requires both answers to agree.
Result<WindowsV1DNSValue> ObserveWindowsV1DNSValue(const platform::RegKey& key,
                                                   std::string_view name) {
  Result<platform::RegValueSize> size = platform::QueryValueSize(key, name);
  if (!size) {
    // Absence is a valid observation; any other error has to fail, or an unreadable value would
    // look like a missing one.
    if (size.error().HasWinCode(win::kErrorFileNotFound)) return WindowsV1DNSValue{};
    return ErrWindowsV1NetworkAudit;
  }
  // Checked before the read, so the reported size cannot ask for a buffer above the limit.
  if (size->bytes > kMaxObservedDNSValueBytes) return ErrWindowsV1NetworkAudit;
  // An empty value has size 0 but is read with a one-byte limit; its data must still come back
  // with 0 bytes to pass the next check.
  Result<platform::RegValue> value =
      platform::QueryValue(key, name, std::max<size_t>(size->bytes, 1));
  if (!value || value->data.size() != size->bytes || value->type != size->type) {
    return ErrWindowsV1NetworkAudit;
  }
  return WindowsV1DNSValue{true, value->type, std::move(value->data)};
}

// Checks the row's identity, reads both values under the interface's key, then checks the identity
// again, so the values can be attributed to that interface.
Result<WindowsV1DNSObservation> ObserveWindowsV1DNS(const Context& ctx, std::string_view family,
                                                    const inventory::InterfaceSnapshot& row) {
  // The path below treats everything except "ipv6" as IPv4, so other names must be stopped here.
  if (family != "ipv4" && family != "ipv6") return ErrWindowsV1NetworkAudit;
  WindowsV1DNSObservation o;
  o.interface_id = row.ID;
  o.family = std::string(family);
  // The identifier becomes part of a registry path: only the canonical form gets that far.
  if (!inventory::validInterfaceID(row.ID) || !SameID(ctx, row)) return ErrWindowsV1NetworkAudit;
  // The row's identifier has no braces, so they are added here. For "ipv6" the path runs through
  // Services\Tcpip6\Parameters\Interfaces, for "ipv4" through Services\Tcpip.
  const std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\") +
                           (family == "ipv6" ? "Tcpip6" : "Tcpip") + "\\Parameters\\Interfaces\\{" +
                           row.ID + "}";
  Result<platform::RegKey> key =
      platform::OpenKey(platform::Hive::kLocalMachine, path, {.access = platform::kKeyQueryValue});
  if (key) {
    o.key_present = true;
    Result<WindowsV1DNSValue> name_server = ObserveWindowsV1DNSValue(*key, "NameServer");
    Result<WindowsV1DNSValue> profile = ObserveWindowsV1DNSValue(*key, "ProfileNameServer");
    // CloseKey comes first in the condition, so the key is closed even when one of the reads
    // failed. A failed close also fails the observation.
    if (!platform::CloseKey(*key) || !name_server || !profile) return ErrWindowsV1NetworkAudit;
    o.name_server = std::move(*name_server);
    o.profile_name_server = std::move(*profile);
  } else if (!key.error().HasWinCode(win::kErrorFileNotFound)) {
    // Only a missing key may leave key_present false; a key that exists but cannot be opened must
    // not pass as missing.
    return ErrWindowsV1NetworkAudit;
  }
  // The index may have passed to another interface while the registry was read.
  if (!SameID(ctx, row) || ctx.Done()) return ErrWindowsV1NetworkAudit;
  return o;
}

Result<std::string> ObserveWindowsV1Network(const Context& ctx) {
  Result<std::vector<inventory::InterfaceSnapshot>> rows = inventory::SnapshotLabInterfaces(ctx);
  if (!rows) return Detailed("interface inventory: " + std::string(rows.error().Text()));
  // An empty list is treated as a failed inventory, since two empty observations would compare
  // equal and prove nothing.
  if (rows->empty()) return Detailed("interface inventory: no interfaces");
  Result<std::vector<inventory::ExistingRoute>> routes = inventory::SnapshotRoutes(ctx);
  if (!routes) return Detailed("route inventory: " + std::string(routes.error().Text()));

  std::set<std::string> ids;
  std::set<int64_t> indexes;
  std::vector<inventory::InterfaceSnapshot> kept;
  std::vector<WindowsV1DNSObservation> dns;
  for (const inventory::InterfaceSnapshot& row : *rows) {
    // insert().second is false for a repeat, so two rows with one identifier fail even if their
    // indexes are 12 and 13. The route matching and the sorting below depend on both being unique.
    if (row.ID.empty() || row.Index <= 0 || !ids.insert(row.ID).second ||
        !indexes.insert(row.Index).second) {
      return Detailed("interface inventory: repeated or invalid row");
    }
    // Both conditions are needed: an adapter that is merely down but whose device is present stays
    // in the observation.
    const bool gone =
        (row.OperStatus == kOperStatusDown || row.OperStatus == kOperStatusNotPresent) &&
        row.PnPState == "absent";
    if (gone) {
      // A route may name the interface by index or by identifier, and either one counts as left
      // behind.
      const bool named = std::any_of(routes->begin(), routes->end(), [&](const auto& r) {
        return r.InterfaceIndex == row.Index || r.InterfaceID == row.ID;
      });
      if (named) return Detailed("route left on absent interface " + row.ID);
      // Left out so that a tunnel adapter which came and went does not make the later observation
      // differ from the captured one.
      continue;
    }
    kept.push_back(row);
    // The loopback stays in the interface list and only its DNS values are skipped.
    if (row.Type == kSoftwareLoopback) continue;
    for (std::string_view family : {"ipv4", "ipv6"}) {
      Result<WindowsV1DNSObservation> o = ObserveWindowsV1DNS(ctx, family, row);
      if (!o) {
        return Detailed("DNS family " + std::string(family) + " interface index " +
                        std::to_string(row.Index) + ": " + std::string(o.error().Text()));
      }
      dns.push_back(std::move(*o));
    }
  }

  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  // A route has no single unique key here, so its encoded text serves as the sort key. Routes with
  // equal text are interchangeable, so their order cannot change the result.
  std::vector<std::pair<std::string, json::Writer>> route_rows;
  for (const inventory::ExistingRoute& r : *routes) {
    json::Writer w = inventory::ExistingRouteJSON(r);
    Result<std::string> text = w.Dump();
    if (!text) return ErrWindowsV1NetworkAudit;
    route_rows.emplace_back(std::move(*text), std::move(w));
  }
  std::sort(route_rows.begin(), route_rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The identifier alone would tie, as each interface has two entries; the family puts "ipv4"
  // before "ipv6".
  std::sort(dns.begin(), dns.end(), [](const auto& a, const auto& b) {
    return std::tie(a.interface_id, a.family) < std::tie(b.interface_id, b.family);
  });
  if (ctx.Done()) return ErrWindowsV1NetworkAudit;

  std::vector<json::Writer> interfaces, route_list, dns_list;
  for (const auto& row : kept) interfaces.push_back(inventory::InterfaceSnapshotJSON(row));
  for (auto& [text, w] : route_rows) route_list.push_back(std::move(w));
  for (const auto& o : dns) dns_list.push_back(DNSJSON(o));
  json::Writer doc;
  doc.Array("interfaces", interfaces).Array("routes", route_list).Array("dns", dns_list);
  Result<std::string> encoded = doc.Dump();
  if (!encoded) return ErrWindowsV1NetworkAudit;
  return encoded;
}

// Runs gate, baseline, observe, gate, baseline, and then the same five again, so the baseline is
// asked four times per call. The caller must already hold the mutex and have an owner.
Result<std::string> WindowsV1RetirementAudit::Observe(const Context& ctx) {
  std::string copies[2];
  Status observed = AuditCheck(ctx, [&]() -> Status {
    if (!owner_ || !owner_->Held()) return ErrWindowsV1NetworkAudit;
    // The baseline is asked only if the gate passed.
    auto proven = [&] {
      return AuditCheck(ctx, [&] { return d_.gate(ctx); }) &&
             AuditCheck(ctx, [&] { return d_.baseline(ctx); });
    };
    for (std::string& copy : copies) {
      if (!proven()) return ErrWindowsV1NetworkAudit;
      Result<std::string> o = d_.observe(ctx);
      // An empty text is refused because original_ is also empty before a capture.
      if (!o || o->empty() || o->size() > kMaxNetworkObservationBytes) {
        return ErrWindowsV1NetworkAudit;
      }
      copy = std::move(*o);
      // The owner is asked again after the observation, because ownership lost during it would
      // leave the result unprotected.
      if (!owner_->Held() || !proven()) return ErrWindowsV1NetworkAudit;
    }
    // Unequal copies mean the network changed while it was being observed, so neither can serve as
    // proof.
    return copies[0] == copies[1] ? OkStatus() : Status(ErrWindowsV1NetworkAudit);
  });
  if (!observed) return ErrWindowsV1NetworkAudit;
  return std::move(copies[0]);
}

Status WindowsV1RetirementAudit::Acquire(const Context& ctx) {
  ProtectedAcquired<ProtectedBootstrapOwner> got = d_.acquire(ctx);
  // Stored before the status is looked at, so an owner that arrives with an error stays with the
  // audit and is not dropped on return.
  owner_ = got.value;
  if (!got.status || !owner_ || !owner_->Held()) return ErrWindowsV1NetworkAudit;
  return OkStatus();
}

Status WindowsV1RetirementAudit::Capture(const Context& ctx) {
  // Returns before the attempt is recorded, so a context that is already done does not use up the
  // single try.
  if (ctx.Done()) return ErrWindowsV1NetworkAudit;
  std::lock_guard lock(mu_);
  if (capture_attempted_ || verify_attempted_) return ErrWindowsV1NetworkAudit;
  // Set before the work starts, so a capture that fails halfway cannot be repeated on the same
  // audit.
  capture_attempted_ = true;
  return AuditCheck(ctx, [&]() -> Status {
    if (!Acquire(ctx)) return ErrWindowsV1NetworkAudit;
    Result<std::string> o = Observe(ctx);
    if (!o) return ErrWindowsV1NetworkAudit;
    // The text is stored only once the owner has closed. If closing fails, captured_ stays false,
    // Verify refuses and owner_ is kept.
    if (!ProtectedBootstrapCall([&] { return owner_->Close(); })) return ErrWindowsV1NetworkAudit;
    owner_.reset();
    original_ = std::move(*o);
    captured_ = true;
    return OkStatus();
  });
}

Status WindowsV1RetirementAudit::Verify(const Context& ctx) {
  if (ctx.Done()) return ErrWindowsV1NetworkAudit;
  std::lock_guard lock(mu_);
  // owner_ must be empty here: a leftover owner means that an earlier step did not give it back.
  if (!captured_ || verify_attempted_ || owner_) return ErrWindowsV1NetworkAudit;
  verify_attempted_ = true;
  return AuditCheck(ctx, [&]() -> Status {
    if (!Acquire(ctx)) return ErrWindowsV1NetworkAudit;
    Result<std::string> o = Observe(ctx);
    // On a mismatch verified_ stays false, so Release refuses too and the owner remains with the
    // audit object.
    if (!o || *o != original_) return ErrWindowsV1NetworkAudit;
    verified_ = true;
    return OkStatus();
  });
}

Status WindowsV1RetirementAudit::Release(const Context& ctx) {
  if (ctx.Done()) return ErrWindowsV1NetworkAudit;
  std::lock_guard lock(mu_);
  // Requires the very owner that Verify took, still held; no new one is acquired for this step.
  if (!verified_ || release_attempted_ || !owner_ || !owner_->Held()) {
    return ErrWindowsV1NetworkAudit;
  }
  release_attempted_ = true;
  return AuditCheck(ctx, [&]() -> Status {
    // Observed again because time has passed since Verify. The owner is closed only after this
    // result also matches the captured one.
    Result<std::string> o = Observe(ctx);
    if (!o || *o != original_) return ErrWindowsV1NetworkAudit;
    if (!ProtectedBootstrapCall([&] { return owner_->Close(); })) return ErrWindowsV1NetworkAudit;
    owner_.reset();
    return OkStatus();
  });
}

std::string WindowsV1RetirementAudit::original() const {
  // Waits for a running step, because the steps hold this mutex for their whole duration.
  std::lock_guard lock(mu_);
  return original_;
}

// Opens the four journals and builds the gate over them, returning the first error as it is.
// Nothing is acquired or observed until a step of the returned audit runs.
Result<std::shared_ptr<WindowsV1RetirementAudit>> PrepareWindowsV1NativeRetirementAudit(
    const std::filesystem::path& root, std::function<Status(const Context&)> baseline) {
  namespace recovery = networkhost::recovery;
  Result<std::unique_ptr<recovery::RecoveryJournal>> routes =
      recovery::RecoveryJournal::New(root / "network.recovery.json");
  if (!routes) return routes.error();
  Result<std::shared_ptr<networkhost::dns::DNSRecoveryJournal>> dns4 =
      networkhost::dns::NewDNSRecoveryJournal(root / "network.dns.ipv4.recovery.json");
  if (!dns4) return dns4.error();
  Result<std::shared_ptr<networkhost::dns::DNSRecoveryJournal>> dns6 =
      networkhost::dns::NewDNSRecoveryJournal(root / "network.dns.ipv6.recovery.json");
  if (!dns6) return dns6.error();
  Result<std::shared_ptr<networkhost::filter::TrafficFilterJournal>> filter =
      networkhost::filter::TrafficFilterJournal::New(root / "network.filter.recovery.json");
  if (!filter) return filter.error();
  Result<recovery::RecoveryGate> gate = recovery::RecoveryGate::NewWithTrafficFilter(
      std::move(*routes), std::move(*filter), networkhost::dns::WatchDNSJournals({*dns4, *dns6}));
  if (!gate) return gate.error();
  // An empty std::function would throw when called, so it is refused before an audit exists.
  if (!baseline) return ErrWindowsV1NetworkAudit;

  WindowsV1AuditDependencies d;
  d.acquire = [](const Context& ctx) {
    networkhost::ownership::NetworkOwnerAcquisition got =
        networkhost::ownership::AcquireNetworkOwnerLeaseContext(ctx);
    // Lease and error are passed on independently, so a lease that came with an error still
    // reaches Acquire and is kept there.
    return ProtectedAcquired<ProtectedBootstrapOwner>{
        got.lease ? std::make_shared<ProtectedLeaseOwner>(got.lease) : nullptr,
        got.ok() ? OkStatus() : Status(*got.error)};
  };
  // The callback outlives this call, so root is captured by value; the shared pointer lets copies
  // of the callback use the same gate.
  d.gate = [root, gate = std::make_shared<recovery::RecoveryGate>(std::move(*gate))](
               const Context& ctx) -> Status {
    // The folder is checked first, then each journal that exists, and only then is the gate asked
    // about them.
    if (!WindowsV1ServicePathTrusted(root, root)) return ErrWindowsV1NetworkAudit;
    for (std::string_view name :
         {"network.recovery.json", "network.recovery.json.adapter.json",
          "network.dns.ipv4.recovery.json", "network.dns.ipv6.recovery.json",
          "network.filter.recovery.json"}) {
      Result<platform::FileInfo> info = platform::LinkInfo(root / name);
      // A journal that does not exist is the normal state and needs no trust check; any other
      // lookup error refuses.
      if (!info && info.error().HasWinCode(win::kErrorFileNotFound)) continue;
      if (!info || !WindowsV1ServicePathTrusted(root, root / name)) {
        return ErrWindowsV1NetworkAudit;
      }
    }
    return gate->Allow(ctx);
  };
  d.baseline = std::move(baseline);
  d.observe = ObserveWindowsV1Network;
  return std::make_shared<WindowsV1RetirementAudit>(std::move(d));
}

}  // namespace vantora::protecteddeploy
