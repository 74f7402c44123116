// The management-service sources of the machine's name resolution policy: the effective NRPT as
// the system computes it from every source, and the NetBIOS setting of each IP-enabled adapter,
// read in one pass through the management port and reduced to counts and SHA-256 digests of a
// canonical encoding that does not depend on the order of objects or properties. Only reads.
//
// Row encoding: property count, then per property in byte order of its lower-cased name: name
// length, name, CIM type (signed), VARIANT type (2 bytes), value length, value; all numbers
// little-endian, 4 bytes unless said. Digest: SHA-256 over "vantora/windows-dns-source/v1" and a
// zero byte, the row count, then each row encoding in byte order, each preceded by its length.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/policy_errors.h"
#include "client/runtime/networkhost/dns/registry_sources.h"
#include "client/runtime/platform/wmi/wmi.h"

namespace vantora::networkhost::dns {

struct WindowsDNSSourceInventory {
  bool NRPTRead = false;
  bool NetBIOSRead = false;
  int64_t NRPTOverrides = -1;
  int64_t IPAdapters = -1;
  int64_t NetBIOSDisabled = -1;
  DNSDigest NRPTContent{};
  DNSDigest AdapterContent{};
  std::string NRPTFailureStage;
  bool operator==(const WindowsDNSSourceInventory&) const = default;
};

struct DNSWmiField {
  int32_t cim = 0;
  uint16_t kind = 0;
  std::vector<uint8_t> raw;
  bool operator==(const DNSWmiField&) const = default;
};
using DNSWmiRow = std::map<std::string, DNSWmiField>;

// An NRPT read's failure: its text is "dns_policy_unconfirmed" and it matches
// ErrDNSPolicyUnconfirmed; the stage code is its own code.
Error dnsWmiNRPTFailure(std::string_view stage);
// The stage code of such a failure, empty for any other error.
std::string dnsWmiNRPTStage(const Error& error);

// Fills `out` with what was read: both halves, or (with ErrDNSPolicyUnconfirmed) the half that
// was read and the NRPT failure stage; the unread inventory when the context ended.
Status SnapshotWindowsDNSSources(const Context& ctx, WindowsDNSSourceInventory& out);

// The canonical value encoding of one VARIANT (refused types and malformed values fail).
Result<std::vector<uint8_t>> dnsWmiValue(const platform::wmi::Variant& value);
// One object's properties as a row (failures carry the wmi_property_* stage).
Result<DNSWmiRow> dnsWmiReadRow(const Context& ctx, const platform::wmi::Object& object);
Result<DNSDigest> dnsWmiDigest(const std::vector<DNSWmiRow>& rows);

struct DNSWmiNetBIOS {
  int64_t adapters = 0;
  int64_t disabled = 0;
  DNSDigest digest{};
};
Result<DNSWmiNetBIOS> dnsWmiNetBIOSRows(const std::vector<DNSWmiRow>& rows);

}  // namespace vantora::networkhost::dns
