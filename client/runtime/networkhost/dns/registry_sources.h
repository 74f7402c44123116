// The registry sources of the machine's name resolution policy: the group-policy DNS client tree
// and the local NRPT tree under HKLM, each reduced to presence, key and value counts and a
// SHA-256 digest of its complete content in a canonical encoding. Nothing is returned of the
// content and nothing is written.
//
// Digest of a source: SHA-256 over "VNDR", format 1, the source number (0 policy, 1 local), the
// presence byte (0 absent, 1 present), then for a present source the encoding of its root key:
// value count; for each value in byte order of its UTF-8 name: name length, name, type, data
// length, data; subkey count; for each subkey in byte order: name length, name, its encoding.
// Counts, lengths and types are 4-byte little-endian. Names keep the case the registry returned.
//
// The walk is bounded (1024 keys and 4096 values over both trees, 9 levels, 64 KiB per value,
// an 8 MiB cost budget), refuses malformed names and data and link values, and requires every
// key to be unchanged from the start to the end of its walk; the observation takes two snapshots
// in a row and accepts only identical ones. Every failure is the zero inventory and
// ErrDNSPolicyUnconfirmed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/policy_errors.h"

namespace vantora::networkhost::dns {

inline constexpr std::string_view kDNSPolicyRegistryPath =
    "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
inline constexpr std::string_view kDNSLocalRegistryPath =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";

using DNSDigest = std::array<uint8_t, 32>;

struct WindowsDNSRegistryInventory {
  bool Read = false;
  bool PolicyPresent = false;
  bool LocalPresent = false;
  int64_t PolicyKeys = 0;
  int64_t PolicyValues = 0;
  int64_t LocalKeys = 0;
  int64_t LocalValues = 0;
  DNSDigest PolicyContent{};
  DNSDigest LocalContent{};
  bool operator==(const WindowsDNSRegistryInventory&) const = default;
};

// What stat reports of one key.
struct DNSRegistryMeta {
  uint32_t subkeys = 0;
  uint32_t values = 0;
  uint32_t maxSubkeyName = 0;  // UTF-16 units
  uint32_t maxValueName = 0;   // UTF-16 units
  uint32_t maxValueBytes = 0;
  uint64_t modified = 0;  // last write time, FILETIME
  bool operator==(const DNSRegistryMeta&) const = default;
};

struct DNSRegistryData {
  std::vector<uint8_t> data;
  uint32_t type = 0;
};

// One open key, owned by whoever opened it until it is closed.
class DNSRegistryKey {
 public:
  virtual ~DNSRegistryKey() = default;
  virtual Result<std::unique_ptr<DNSRegistryKey>> child(std::string_view name) = 0;
  virtual Status close() = 0;
  // All value names (true) or all subkey names (false), as UTF-8.
  virtual Result<std::vector<std::string>> names(bool values) = 0;
  virtual Result<DNSRegistryMeta> stat() = 0;
  virtual Result<DNSRegistryData> value(std::string_view name) = 0;
};

// The opener's signal that a root key does not exist.
inline const Error errDNSRegistryAbsent{std::string("dns_registry_absent")};

// Opens source 0 (policy) or 1 (local); errDNSRegistryAbsent with no key for a missing root.
using DNSRegistryOpener = std::function<Result<std::unique_ptr<DNSRegistryKey>>(int source)>;

// Both trees through the registry port, HKLM, 64-bit view, link keys opened as themselves.
Result<WindowsDNSRegistryInventory> SnapshotWindowsDNSRegistry(const Context& ctx);

// Two snapshots in a row through `open`; the second when both succeeded and are equal.
Result<WindowsDNSRegistryInventory> observeDNSRegistrySources(const Context& ctx,
                                                              const DNSRegistryOpener& open);
Result<WindowsDNSRegistryInventory> snapshotDNSRegistrySources(const Context& ctx,
                                                               const DNSRegistryOpener& open);

bool validDNSRegistryNames(const std::vector<std::string>& names, bool values);
bool validDNSRegistryData(uint32_t type, const std::vector<uint8_t>& data);

// The key at `path` under HKLM through the registry port: errDNSRegistryAbsent when it does not
// exist, ErrDNSPolicyUnconfirmed for every other failure. Every operation of the key refuses
// once `ctx` has ended.
Result<std::unique_ptr<DNSRegistryKey>> openDNSRegistryKey(const Context& ctx,
                                                           std::string_view path);

}  // namespace vantora::networkhost::dns
