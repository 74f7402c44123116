#include "client/runtime/networkhost/dns/system_mutator.h"

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::networkhost::dns {
namespace {

// Orders every compare-and-set of this process: the compare, the write and the read-back of
// one never interleave with another's. Other processes are caught only by the read-back.
std::mutex dnsNativeWriterMu;

// The separators of a registry server list.
constexpr std::string_view kServerSeparators = ", \t\r\n";

// UTF-16 takes at most two bytes per UTF-8 byte, so a value within the UTF-8 limit always fits
// this cap (with its terminating zero); anything the cap refuses is over the limit.
constexpr size_t kValueReadCap = 2 * kMaxDNSRegistryValueBytes + 2;

// An open key closed on every way out.
class OpenedKey {
 public:
  explicit OpenedKey(platform::RegKey key) : key_(std::move(key)) {}
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;
  ~OpenedKey() {
    // Closing a key this process only read from cannot lose anything.
    IgnoreError(platform::CloseKey(key_));
  }
  const platform::RegKey& get() const { return key_; }

 private:
  platform::RegKey key_;
};

// The text of a string value; absent is empty.
Result<std::string> ReadServerText(const platform::RegKey& key, std::string_view name) {
  Result<platform::RegValue> value = platform::QueryValue(key, name, kValueReadCap);
  if (!value) {
    if (value.error().HasWinCode(win::kErrorFileNotFound)) return std::string();
    return ErrDNSSnapshotInvalid;
  }
  if (value->type != platform::kRegSz && value->type != platform::kRegExpandSz) {
    return ErrDNSSnapshotInvalid;
  }
  Result<std::string> text = value->AsString();
  if (!text || text->size() > kMaxDNSRegistryValueBytes) return ErrDNSSnapshotInvalid;
  return text;
}

// The non-empty fields between separators.
std::vector<std::string_view> ServerFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(kServerSeparators, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// The server list as the system call takes it: canonical texts joined by "," without spaces;
// empty for an automatic setting.
std::string ServerText(const DNSConfiguration& desired) {
  std::string text;
  if (desired.Origin != kOriginStatic) return text;
  for (const netaddr::Address& server : desired.Servers) {
    if (!text.empty()) text += ',';
    text += server.ToString();
  }
  return text;
}

}  // namespace

std::string dnsInterfaceKeyPath(const DNSConfiguration& selector) {
  const std::string_view service = selector.Family == kFamilyIPv6 ? "Tcpip6" : "Tcpip";
  return "SYSTEM\\CurrentControlSet\\Services\\" + std::string(service) +
         "\\Parameters\\Interfaces\\{" + selector.InterfaceID + "}";
}

Result<DNSConfiguration> readConfiguredDNS(const DNSConfiguration& selector) {
  // The id becomes part of a registry path: only the canonical form may get that far.
  if (!inventory::validInterfaceID(selector.InterfaceID)) return ErrDNSSnapshotInvalid;
  Result<platform::RegKey> opened =
      platform::OpenKey(platform::Hive::kLocalMachine, dnsInterfaceKeyPath(selector),
                        {.access = platform::kKeyQueryValue});
  if (!opened) return ErrDNSNativeUnavailable;
  OpenedKey key(std::move(*opened));

  Result<std::string> profile = ReadServerText(key.get(), "ProfileNameServer");
  if (!profile) return profile.error();
  // A profile-level list is a setting this mutator cannot own.
  if (!strings::TrimAsciiWhitespace(*profile).empty()) return ErrDNSNativeUnavailable;
  Result<std::string> name_server = ReadServerText(key.get(), "NameServer");
  if (!name_server) return name_server.error();

  DNSConfiguration row{selector.InterfaceID,
                       selector.InterfaceIndex,
                       selector.Family,
                       std::string(kOriginAutomatic),
                       {}};
  if (!strings::TrimAsciiWhitespace(*name_server).empty()) {
    row.Origin = std::string(kOriginStatic);
    for (std::string_view field : ServerFields(*name_server)) {
      Result<netaddr::Address> server = netaddr::Address::Parse(field);
      if (!server) return ErrDNSSnapshotInvalid;
      row.Servers.push_back(*server);
    }
  }
  if (Status valid = validateDNSConfiguration(row); !valid) return valid.error();
  return row;
}

Status bindDNSInterface(const Context& ctx, const DNSConfiguration& row) {
  Result<std::string> id = inventory::InterfaceID(ctx, row.InterfaceIndex);
  if (!id) return id.error();
  if (!strings::EqualsIgnoreAsciiCase(*id, row.InterfaceID)) return ErrDNSOwnershipConflict;
  return OkStatus();
}

Result<DNSConfiguration> SystemDNSMutator::ReadDNS(const Context& ctx,
                                                   const DNSConfiguration& selector) {
  if (Status valid = validateDNSConfiguration(selector); !valid) return valid.error();
  if (Status bound = bindDNSInterface(ctx, selector); !bound) return bound.error();
  Result<DNSConfiguration> first = readConfiguredDNS(selector);
  if (!first) return first.error();
  if (Status bound = bindDNSInterface(ctx, selector); !bound) return bound.error();
  Result<DNSConfiguration> second = readConfiguredDNS(selector);
  if (!second) return second.error();
  // The setting or the interface moved while it was being read.
  if (!sameDNSConfiguration(*first, *second)) return ErrDNSOwnershipConflict;
  if (Status live = ctx.Check(); !live) return live.error();
  return second;
}

Status SystemDNSMutator::CompareAndSetDNS(const Context& ctx, const DNSConfiguration& expected,
                                          const DNSConfiguration& desired) {
  if (Status valid = validateDNSConfiguration(expected); !valid) return valid;
  if (Status valid = validateDNSConfiguration(desired); !valid) return valid;
  if (!sameDNSIdentity(expected, desired)) return ErrDNSOwnershipConflict;

  std::lock_guard lock(dnsNativeWriterMu);
  Result<DNSConfiguration> current = ReadDNS(ctx, expected);
  if (!current) return current.error();
  if (!sameDNSConfiguration(*current, expected)) return ErrDNSOwnershipConflict;
  if (sameDNSConfiguration(expected, desired)) return OkStatus();

  if (!inventory::validInterfaceID(inventory::normalizeInterfaceID(desired.InterfaceID))) {
    return ErrDNSSnapshotInvalid;
  }
  platform::DnsInterfaceSettings settings;
  settings.version = 1;
  settings.flags = platform::kDnsSettingNameServer;
  if (desired.Family == kFamilyIPv6) settings.flags |= platform::kDnsSettingIpv6;
  settings.name_server = ServerText(desired);

  // The last compare right before the write: a change made since the first one is refused.
  current = ReadDNS(ctx, expected);
  if (!current) return current.error();
  if (!sameDNSConfiguration(*current, expected)) return ErrDNSOwnershipConflict;
  if (Status live = ctx.Check(); !live) return live;

  if (Status set =
          platform::SetInterfaceDnsSettings(ctx, "{" + desired.InterfaceID + "}", settings);
      !set) {
    return set;
  }
  Result<DNSConfiguration> after = ReadDNS(ctx, desired);
  if (!after) return after.error();
  // The call reported success but the registry does not show the result.
  if (!sameDNSConfiguration(*after, desired)) return ErrDNSApplyUncertain;
  return OkStatus();
}

}  // namespace vantora::networkhost::dns
