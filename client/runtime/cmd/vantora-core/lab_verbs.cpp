#include "client/runtime/cmd/vantora-core/lab_verbs.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/runtime/engine/core/identity.h"
#include "client/runtime/managedtun/lab/adapter_lab.h"
#include "client/runtime/managedtun/lab/dns_lab.h"
#include "client/runtime/managedtun/lab/packet_lab.h"
#include "client/runtime/managedtun/lab/roundtrip_lab.h"
#include "client/runtime/managedtun/lab/route_self_test.h"
#include "client/runtime/managedtun/lab/tun_route_lab.h"
#include "client/runtime/managedtun/lab/udp_lab.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/platform/filesec/data_folder.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/lifetime.h"

namespace vantora::core {
namespace {

namespace lab = managedtun::lab;

constexpr auto kInterfaceSnapshotBudget = std::chrono::seconds(5);
constexpr auto kAdapterLabBudget = std::chrono::seconds(20);
constexpr auto kRouteSelfTestBudget = std::chrono::seconds(20);
constexpr auto kTunLabBudget = std::chrono::seconds(40);
constexpr std::string_view kLabJournalFolder = "network-lab";
constexpr std::string_view kRouteLabJournal = "recovery.json";
constexpr std::string_view kPacketLabJournal = "packet-recovery.json";
constexpr std::string_view kLabFolderRefused = "lab_folder_refused";

using TunLab = lab::TunRouteLabReport (*)(const Context&, const std::filesystem::path&,
                                          const std::filesystem::path&);

int Print(std::ostream& out, const json::Writer& doc, bool success) {
  Result<std::string> text = doc.Dump();
  if (!text) return 1;
  out << *text << '\n';
  out.flush();
  return success ? 0 : 1;
}

// The lab folder beside this program that holds the verbs' own journals: made owner-only when
// missing; an existing one must be this account's own, a real folder that no other account may
// write, under folders nobody else may write either, or the journals in it could be planted or
// swapped by another account.
Status PlaceLabFolder(const std::filesystem::path& install) {
  Result<platform::FileHandle> folder = platform::EnsureUserFolder(
      install / kLabJournalFolder, platform::UserFolderAccess::kOwnerOnly);
  if (!folder) return folder.error();
  return OkStatus();
}

// The adapter intent journal in a lab folder that could not be placed or trusted. Such a folder
// is never read through, as another account may have planted it or may write it: the journal
// reads as unreadable, unless nothing at all stands under the folder's name (it could not be
// made), so no journal can be there.
Result<std::optional<networkhost::recovery::AdapterIntent>> AdapterJournalBehindRefusedFolder(
    const std::filesystem::path& install) {
  std::error_code ec;
  const std::filesystem::file_status folder =
      std::filesystem::symlink_status(install / kLabJournalFolder, ec);
  if (folder.type() == std::filesystem::file_type::not_found) {
    return std::optional<networkhost::recovery::AdapterIntent>();
  }
  return Error(kLabFolderRefused);
}

}  // namespace

int RunNetworkInterfacesVerb(std::ostream& out) {
  ScopedContext deadline = WithTimeout(Context::Background(), kInterfaceSnapshotBudget);
  Result<std::vector<networkhost::inventory::InterfaceSnapshot>> rows =
      networkhost::inventory::SnapshotLabInterfaces(deadline.ctx);
  json::Writer doc;
  if (!rows) {
    doc.Field("error", "interface_snapshot_failed").Field("schema", 1);
    Print(out, doc, false);
    return 1;
  }
  std::vector<json::Writer> interfaces;
  for (const auto& row : *rows) interfaces.push_back(networkhost::inventory::InterfaceSnapshotJSON(row));
  doc.Array("interfaces", interfaces)
      .Field("schema", 1)
      .Field("scope", "interface_identity_inventory");
  return Print(out, doc, true);
}

int RunTunLabConfigVerb(std::ostream& out) {
  out << lab::LabConfigForValidation().Payload;
  out.flush();
  return 0;
}

int RunTunSelfTestVerb(std::ostream& out) {
  if (!platform::OwnChildren()) return 1;
  Result<std::filesystem::path> install = platform::InstallDir();
  if (!install) return 1;
  ScopedContext deadline = WithTimeout(Context::Background(), kAdapterLabBudget);
  const lab::LabReport report = lab::RunLab(deadline.ctx, engine::EnginesFolder(*install));
  return Print(out, lab::LabReportJSON(report), report.Success);
}

int RunRouteSelfTestVerb(std::ostream& out) {
  ScopedContext deadline = WithTimeout(Context::Background(), kRouteSelfTestBudget);
  const lab::RouteLabReport report = lab::RunRouteSelfTest(deadline.ctx);
  return Print(out, lab::RouteLabReportJSON(report), report.Success);
}

namespace {

// A TUN lab in this process: the engines beside the program, its own journal in the lab folder.
// The lab's preflight comes first, as in the lab itself: an account that may not change the
// network is told so, and makes no folder. A lab folder that cannot be placed or trusted is
// refused as the lab refuses a journal path it cannot use, before any journal is looked at.
int RunTunLabVerb(std::ostream& out, TunLab run, std::string_view scope,
                  std::string_view journal_name) {
  if (!platform::OwnChildren()) return 1;
  Result<std::filesystem::path> install = platform::InstallDir();
  if (!install) return 1;
  const std::filesystem::path journal = *install / kLabJournalFolder / journal_name;
  lab::TunRouteLabReport report;
  if (!lab::startLabReport(report, scope, journal)) {
    return Print(out, lab::TunRouteLabReportJSON(report), false);
  }
  if (!PlaceLabFolder(*install)) {
    lab::refuseJournalPath(report, journal, AdapterJournalBehindRefusedFolder(*install));
    return Print(out, lab::TunRouteLabReportJSON(report), false);
  }
  ScopedContext deadline = WithTimeout(Context::Background(), kTunLabBudget);
  report = run(deadline.ctx, engine::EnginesFolder(*install), journal);
  return Print(out, lab::TunRouteLabReportJSON(report), report.Success);
}

}  // namespace

int RunTunRouteSelfTestVerb(std::ostream& out) {
  return RunTunLabVerb(out, lab::RunTunRouteLab, lab::kTunRouteLabScope, kRouteLabJournal);
}

int RunTunPacketSelfTestVerb(std::ostream& out) {
  return RunTunLabVerb(out, lab::RunTunPacketLab, lab::kPacketLabScope, kPacketLabJournal);
}

namespace {

host::LabRunner TunLabRunner(TunLab run, const std::filesystem::path& engines,
                             const std::filesystem::path& journal) {
  return [run, engines, journal](const Context& ctx) {
    const lab::TunRouteLabReport report = run(ctx, engines, journal);
    Result<std::string> document = lab::TunRouteLabReportJSON(report).Dump();
    return host::LabReport{.success = report.Success && document.has_value(),
                           .document = document ? *document : std::string("{}")};
  };
}

}  // namespace

void AddNetworkLabs(host::NetworkControlFunctions& functions, const std::filesystem::path& engines,
                    const std::filesystem::path& journal) {
  functions.run = TunLabRunner(lab::RunTunRouteLab, engines, journal);
  functions.run_held = TunLabRunner(lab::RunHeldTunRouteLab, engines, journal);
  functions.run_packet = TunLabRunner(lab::RunTunPacketLab, engines, journal);
  functions.run_round_trip = TunLabRunner(lab::RunTunRoundTripLab, engines, journal);
  functions.run_udp = TunLabRunner(lab::RunTunUDPRoundTripLab, engines, journal);
  functions.run_dns = TunLabRunner(lab::RunTunDNSTransportLab, engines, journal);
  functions.run_dns_hijack = TunLabRunner(lab::RunTunDNSHijackLab, engines, journal);
}

}  // namespace vantora::core
