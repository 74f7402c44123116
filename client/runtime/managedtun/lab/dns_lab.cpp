/*
 * Sends a DNS exchange through a lab TUN adapter against a local UDP fixture and turns the outcome
 * into a route lab report. The transport and hijack labs share one runner: it opens the fixture,
 * gives the route lab core a configuration maker and the exchange to run while the adapter is up,
 * then adds the DNS results to the report the core returns. They differ only in configuration, in
 * how an answer is matched and in what counts as verified. The transport lab may follow a failed
 * run with a second one, whose report is nested in the first.
 */
#include "client/runtime/managedtun/lab/dns_lab.h"

#include <nlohmann/json.hpp>

#include "client/runtime/managedtun/lab/route_self_test.h"

namespace vantora::managedtun::lab {
namespace {

enum class DNSLabKind { kTransport, kHijack };

// One DNS lab run on `port`: the fixture, the route lab core with the configuration of `kind`
// and the exchange as its hold, and the report's DNS members.
TunRouteLabReport RunDNSLab(const Context& ctx, const std::filesystem::path& engines,
                            const std::filesystem::path& journal, uint16_t port, DNSLabKind kind) {
  const bool hijack = kind == DNSLabKind::kHijack;
  const std::string scope(hijack ? kDNSHijackScope : kDNSTransportScope);
  TunRouteLabReport report;
  // Set before the first early return, so a run refused here or left without a fixture still names
  // its port.
  report.DNSDestinationPort = port;
  if (!startLabReport(report, scope, journal)) return report;
  Result<std::unique_ptr<udpLabFixture>> fixture = udpLabFixture::newUDPFixture(port, true);
  if (!fixture) {
    report.Error = "dns_fixture_failed";
    return report;
  }
  udpLabFixture& f = **fixture;
  // Stays false when the core fails before it reaches the exchange, so such a run can't be
  // verified.
  bool exchanged = false;
  std::string exchange_error;
  const LabConfigMaker config = [&](const std::string& adapter) {
    return hijack ? dnsHijackLabConfig(adapter, f) : udpLabConfig(adapter, f);
  };
  const UDPMatchRule match = hijack ? UDPMatchRule(dnsModuleAnswerMatches)
                                    : UDPMatchRule(std::equal_to<std::string_view>());
  // The core's report replaces the one prepared above whole, which is why the port is written
  // again below and the DNS members only follow now.
  report = runConfiguredTunRouteLab(ctx, engines, journal, config, [&](const Context& c, platform::ProcessId) {
    Status done = f.exchangeMatching(c, dnsLabDestinationPort(port), match);
    if (!done) exchange_error = done.error().Text();
    exchanged = done.has_value();
    return done;
  });
  f.Close();
  // Exactly one: a query seen twice fails the lab even when its answer matched.
  const bool seen_once = f.seen() == 1;
  // The association is reported for both kinds but decides the verdict only for a hijack.
  const bool verified = exchanged && seen_once && (!hijack || f.associated());
  report.DNSDestinationPort = port;
  report.DNSAssociationReady = f.associated();
  report.DNSFixtureSeen = seen_once;
  report.DNSExchangeError = exchange_error;
  (hijack ? report.DNSHijackVerified : report.DNSTransportVerified) = verified;
  finishLabReport(report, scope, verified,
                  hijack ? "dns_hijack_not_verified" : "dns_transport_not_verified");
  return report;
}

bool Unclean(const std::string& state) {
  return state == kJournalPending || state == kJournalUnknown;
}

}  // namespace

std::string dnsLabDestinationPort(uint16_t port) { return labDestinationAt(port); }

// The flag may be added, not lost: received 0x85 against expected 0x81 gives 0x85 & ~0x04 = 0x81
// and matches, while received 0x81 against expected 0x85 does not. The size check comes first
// because it keeps the index 2 and the offset 3 within range.
bool dnsModuleAnswerMatches(std::string_view received, std::string_view expected) {
  return received.size() == expected.size() && received.size() > 2 &&
         received.substr(0, 2) == expected.substr(0, 2) &&
         (static_cast<uint8_t>(received[2]) & ~0x04) == static_cast<uint8_t>(expected[2]) &&
         received.substr(3) == expected.substr(3);
}

engine::Config dnsHijackLabConfig(const std::string& adapter, const udpLabFixture& fixture) {
  engine::Config config = udpLabConfig(adapter, fixture);
  nlohmann::ordered_json payload = nlohmann::ordered_json::parse(config.Payload);
  payload["tun"]["dns-hijack"] = {"any:53"};
  // Replaces the whole "dns" object, while "tun" above changes in one key. The nameserver's port
  // is fixed, so the fixture must have been opened for kDNSLabPort, as the hijack lab does.
  payload["dns"] = {
      {"enable", true},
      {"enhanced-mode", "normal"},
      {"ipv6", false},
      {"use-hosts", false},
      {"use-system-hosts", false},
      {"fake-ip-range", std::string(kLabAddress)},
      {"nameserver", {"udp://" + dnsLabDestinationPort(kDNSLabPort) + "#lab-udp"}},
      {"default-nameserver", {"udp://127.0.0.1:9"}},
  };
  config.Payload = payload.dump();
  return config;
}

bool dnsAlternateSafe(const Context& ctx, const TunRouteLabReport& first) {
  return !first.Success && first.Adapter.Removed &&
         first.Cleanup.Phase == networkhost::routes::kPhaseClosed &&
         first.JournalState == kJournalClear && first.AdapterJournalState == kJournalClear &&
         !ctx.Done();
}

TunRouteLabReport runTunDNSPortLab(const Context& ctx, const std::filesystem::path& engines,
                                   const std::filesystem::path& journal, uint16_t port) {
  return RunDNSLab(ctx, engines, journal, port, DNSLabKind::kTransport);
}

TunRouteLabReport RunTunDNSTransportLab(const Context& ctx, const std::filesystem::path& engines,
                                        const std::filesystem::path& journal) {
  TunRouteLabReport report = runTunDNSPortLab(ctx, engines, journal, kDNSLabPort);
  // The repeat uses the same journal path, so it has to wait for a first run that left nothing
  // pending there.
  if (!dnsAlternateSafe(ctx, report)) return report;
  auto alternate = std::make_shared<TunRouteLabReport>(
      runTunDNSPortLab(ctx, engines, journal, kDNSAlternatePort));
  // What the repeat left behind shows in the outer report; its verdict does not.
  if (Unclean(alternate->JournalState)) report.JournalState = alternate->JournalState;
  // The check above let only clear states through, so overwriting them loses no finding of the
  // first run.
  if (Unclean(alternate->AdapterJournalState)) {
    report.AdapterJournalState = alternate->AdapterJournalState;
  }
  report.DNSAlternatePort = std::move(alternate);
  return report;
}

TunRouteLabReport RunTunDNSHijackLab(const Context& ctx, const std::filesystem::path& engines,
                                     const std::filesystem::path& journal) {
  return RunDNSLab(ctx, engines, journal, kDNSLabPort, DNSLabKind::kHijack);
}

}  // namespace vantora::managedtun::lab
