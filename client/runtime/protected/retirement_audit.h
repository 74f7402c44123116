// The network retirement audit: proof that a protected child left the machine's network exactly
// as it found it. Right before the child is created the parent captures an observation (every
// interface, the whole route table and each interface's stored DNS server values of both
// families); after the child exited it verifies that a fresh observation is byte for byte the
// same and then releases the audit. Each observation is taken twice under the machine-wide
// network owner, with no recovery journal pending and the firewall baseline proven around it.
// Every failure is ErrWindowsV1NetworkAudit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/inventory/rows.h"
#include "client/runtime/platform/registry/registry.h"
#include "client/runtime/protected/bootstrap.h"

namespace vantora::protecteddeploy {

inline constexpr size_t kMaxNetworkObservationBytes = 4u << 20;
inline constexpr size_t kMaxObservedDNSValueBytes = 65536;

struct WindowsV1AuditDependencies {
  // The machine-wide network owner; an owner that comes with an error is kept all the same.
  std::function<ProtectedAcquired<ProtectedBootstrapOwner>(const Context&)> acquire;
  // No recovery journal pending, and the journals and data folder trusted.
  std::function<Status(const Context&)> gate;
  std::function<Status(const Context&)> baseline;
  // One encoded network observation.
  std::function<Result<std::string>(const Context&)> observe;
};

class WindowsV1RetirementAudit {
 public:
  explicit WindowsV1RetirementAudit(WindowsV1AuditDependencies d) : d_(std::move(d)) {}

  // Takes the owner, observes, and gives the owner back. Once, before anything else.
  Status Capture(const Context& ctx);
  // Takes the owner and observes again; the observation must equal the captured one. The owner
  // stays held by the audit. Once, after Capture.
  Status Verify(const Context& ctx);
  // Observes once more under the held owner, then gives it back. Once, after Verify.
  Status Release(const Context& ctx);

  // The captured observation (empty before Capture succeeded).
  std::string original() const;

 private:
  Result<std::string> Observe(const Context& ctx);
  Status Acquire(const Context& ctx);

  mutable std::mutex mu_;
  WindowsV1AuditDependencies d_;
  std::shared_ptr<ProtectedBootstrapOwner> owner_;
  std::string original_;
  bool capture_attempted_ = false;
  bool captured_ = false;
  bool verify_attempted_ = false;
  bool verified_ = false;
  bool release_attempted_ = false;
};

// One stored registry value as observed: present or not, its type and raw bytes.
struct WindowsV1DNSValue {
  bool present = false;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// Reads one value of an open key: absent gives a record with `present` false; over 64 KiB, a
// changed size or type between the two reads, or any other error fails.
Result<WindowsV1DNSValue> ObserveWindowsV1DNSValue(const platform::RegKey& key,
                                                   std::string_view name);

// The interface's DNS parameter key of `family` ("ipv4" or "ipv6"): whether it exists and its
// "NameServer" and "ProfileNameServer" values, with the row's identifier proven before and after.
struct WindowsV1DNSObservation {
  std::string interface_id;
  std::string family;
  bool key_present = false;
  WindowsV1DNSValue name_server;
  WindowsV1DNSValue profile_name_server;
};
Result<WindowsV1DNSObservation> ObserveWindowsV1DNS(
    const Context& ctx, std::string_view family,
    const networkhost::inventory::InterfaceSnapshot& row);

// The machine's network as compact JSON: interfaces (absent, down adapters that no route names
// left out), the whole route table, and the DNS observations of every interface that is not a
// loopback, each list sorted so that equal states give equal bytes.
Result<std::string> ObserveWindowsV1Network(const Context& ctx);

// The audit of the installed parent over the data folder `root`: the machine-wide owner lease,
// the recovery gate over the route, adapter, DNS and egress filter journals in `root`, the given
// baseline check and the native observation.
Result<std::shared_ptr<WindowsV1RetirementAudit>> PrepareWindowsV1NativeRetirementAudit(
    const std::filesystem::path& root, std::function<Status(const Context&)> baseline);

}  // namespace vantora::protecteddeploy
