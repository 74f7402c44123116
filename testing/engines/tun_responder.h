// A test peer that plays the far side of an engine's tunnel on the emulated machine: it publishes
// itself as the tunnel relay of one interface index (platform/iphelper/tunnel_relays.h), answers
// DNS A queries on port 53 of any address (UDP and TCP) for the hosts it knows, and answers HTTPS
// on port 443 of their addresses with certificates that a test CA signed for the host names.
//
// Start it with TunResponder::Start(index, ca) in a test, or in an engine double once the double
// knows its adapter's index (a double makes its own TestCa and writes its certificate with
// TestCa::WriteCertificatePem where the test can hand it to the client under test). The two
// connectivity-check hosts are known from the start, each answering 204. The probe client under
// test trusts `ca` alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/iphelper/tunnel_relays.h"
#include "testing/httpserver/test_ca.h"

namespace vantora::testing {

enum class ProbeAnswer {
  kNoContent,   // 204 over a certificate the test CA signed for the host
  kRedirect,    // 301 to another place
  kHang,        // the connection is accepted and then nothing is ever said
  kRefuse,      // the connection is refused
  kUnverified,  // 204 over a certificate from a CA nobody trusts
};

// The addresses the responder gives the two connectivity-check hosts unless a test says else.
inline constexpr char kPrimaryProbeTestAddress[] = "198.18.0.1";
inline constexpr char kSecondaryProbeTestAddress[] = "198.18.0.2";

// The answer to one DNS query: A records of the addresses `lookup` gives for the question's
// lower-case name, "no such name" when it gives nothing, no records for other types; with
// `truncate` no records and the TC flag. Nothing for a message that holds no question.
std::optional<std::string> AnswerDnsQuery(
    std::string_view query,
    const std::function<std::optional<std::vector<std::string>>(const std::string& name)>& lookup,
    bool truncate = false);

class TunResponder {
 public:
  // Listens on loopback and publishes itself as the relay of `interface_index` in the current
  // machine root. Stop() (or the destructor) withdraws it.
  static Result<std::unique_ptr<TunResponder>> Start(uint32_t interface_index, const TestCa& ca);
  ~TunResponder();
  TunResponder(const TunResponder&) = delete;
  TunResponder& operator=(const TunResponder&) = delete;

  // The host's addresses in the order DNS answers give them, and how its HTTPS port answers.
  // A later call for the same host replaces the earlier one.
  void SetHost(const std::string& host, std::vector<std::string> addresses, ProbeAnswer answer);
  void SetAnswer(const std::string& host, ProbeAnswer answer);
  // The host's HTTPS answers are held until the client has dropped a hanging connection to
  // `hung_host` (a host answering kHang), so a test sees one path give up before the other
  // answers without guessing how long either takes.
  void SetAnswerAfterHangUp(const std::string& host, const std::string& hung_host);
  // UDP answers come back truncated (no records, the TC flag set), so clients must ask over TCP.
  void SetTruncateUdp(bool truncate);
  // DNS queries are read and never answered.
  void SetDnsSilent(bool silent);

  // Every destination a bound dial asked the relay for, in arrival order.
  std::vector<platform::tunnel_relay::Destination> Destinations() const;
  // Requests of /generate_204 that reached a host's HTTPS server.
  size_t ProbeRequests(const std::string& host) const;

  uint32_t interface_index() const;

  // Withdraws the relay, ends every connection and joins every thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit TunResponder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantora::testing
