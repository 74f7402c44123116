// The system DNS probe: asks the system's own DNS client (no interface and no server list given,
// its cache, hosts file, NetBT and multicast bypassed) for the A records of one probe name and
// accepts only exactly the expected IPv4 addresses. The query completes asynchronously through
// one process-wide callback; every query stays registered, and its memory in place, from the
// moment it is handed to the system until it has been joined, so the system never writes into
// memory that is gone and the session's DNS restore can wait for every probe of its scope.
//
// The engine of the probe is written against SystemDNSFunctions, so tests can drive it with
// functions of their own; the native set goes through the system's name lookup port.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/ownership.h"
#include "client/runtime/networkhost/dns/readiness.h"

namespace vantora::networkhost::dns {

// Every failure of the probe, whatever the reason.
inline const Error ErrSystemDNSProbe{std::string("system_dns_probe_unconfirmed")};

inline constexpr Duration kSystemDNSProbeTimeout = std::chrono::seconds(5);
// DNS_QUERY_BYPASS_CACHE | NO_LOCAL_NAME | NO_HOSTS_FILE | NO_NETBT | WIRE_ONLY | NO_MULTICAST |
// TREAT_AS_FQDN.
inline constexpr uint64_t kSystemDNSQueryOptions = 0x19E8;
inline constexpr uint32_t kDNSRequestPending = 9506;
inline constexpr uint16_t kDNSTypeA = 1;
// DNS_RECORD flags: the section bits (answer = 1) and the character set bits (Unicode = 1).
inline constexpr uint32_t kDNSSectionMask = 0x3, kDNSSectionAnswer = 0x1;
inline constexpr uint32_t kDNSCharSetMask = 0x18, kDNSCharSetUnicode = 0x8;

// One record of a result list, as DNS_RECORD carries an A record.
struct SystemDNSRecord {
  SystemDNSRecord* Next = nullptr;
  const char16_t* Name = nullptr;  // NUL-terminated
  uint16_t Type = 0;
  uint16_t DataLength = 0;
  uint32_t Flags = 0;
  uint32_t IPv4 = 0;  // network order
};

struct SystemDNSRequest {
  uint32_t Version = 1;
  const char16_t* Name = nullptr;
  uint16_t Type = kDNSTypeA;
  uint64_t Options = kSystemDNSQueryOptions;
  void* Callback = nullptr;
  uint64_t Context = 0;  // the query's key, not an address
};

struct SystemDNSResult {
  uint32_t Version = 1;
  int32_t Status = 0;
  uint64_t Options = 0;
  SystemDNSRecord* Records = nullptr;
  void* Reserved = nullptr;
};

// One outstanding query; it stays at one address from registration to its cleanup.
struct SystemDNSQuery {
  DNSRecoveryScope scope;
  SystemDNSRequest request;
  SystemDNSResult result;
  std::array<uint8_t, 32> cancel{};
  std::u16string name;
  DoneSignal done;
  std::atomic<bool> callbackFault{false};
};

// The completion callback's shape: the request's Context value and the result record's address.
using SystemDNSCallback = void (*)(uint64_t key, const void* result);

struct SystemDNSFunctions {
  std::function<uint32_t(SystemDNSQuery& query)> start;   // 0 done, 9506 pending, else failed
  std::function<uint32_t(SystemDNSQuery& query)> cancel;  // 0 when the cancel was taken
  std::function<void(SystemDNSRecord* records)> free;
  SystemDNSCallback callback = nullptr;
};

// The completion callback's body: closes the query's `done` when the result address is the
// query's own, else marks a callback fault. Unknown keys are ignored.
void systemDNSComplete(uint64_t key, const void* result);

// The query name of a usable probe: lower case with one trailing "."; the name (one trailing "."
// dropped) is 1 to 253 bytes with at least one ".", no IP literal, labels of 1 to 63 letters,
// digits and "-" not at either end; 1 to 8 IPv4 answers, none 0.0.0.0, multicast or repeated.
Result<std::string> validatedSystemDNSProbe(const DNSResolverProbe& probe);

// The record list must hold, within 64 records, exactly the expected A answers of the query
// name (one trailing "." ignored, case ignored), each once, in the answer section, Unicode.
Status matchSystemDNSRecords(const SystemDNSRecord* first, std::string_view query_name,
                             const std::vector<netaddr::Address>& answers);

// The probe over `api`; `extraResultFlags` may additionally appear in the result's options.
// A query whose completion never comes, even after a cancel, is waited for only as long as
// `ctx` lives: it then stays registered (its scope is not retired) and the probe fails.
Status checkSystemDNSWithResultFlags(const Context& ctx, const DNSRecoveryScope& scope,
                                     const DNSResolverProbe& probe, const SystemDNSFunctions& api,
                                     uint64_t extraResultFlags);

// The system's functions: the name lookup port, completed asynchronously through the callback.
Result<SystemDNSFunctions> nativeSystemDNSFunctions();

// The managed session's system DNS probe.
Status checkSystemDNS(const Context& ctx, const DNSRecoveryScope& scope,
                      const DNSResolverProbe& probe);

// No error when no query of exactly this scope is still registered.
Status systemDNSQueriesRetired(const Context& ctx, const DNSRecoveryScope& scope);

}  // namespace vantora::networkhost::dns
