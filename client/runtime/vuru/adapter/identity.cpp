/*
 * Decides from alias and GUID whether an interface row belongs to the engine. The GUID is computed
 * from the alias, so a row proves itself by carrying both in agreement. The candidate search
 * applies that test to each row and gives up on the whole list when a row contradicts the
 * requested name or two owned rows collide.
 */
#include "client/runtime/vuru/adapter/identity.h"

#include <cstdio>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/networkhost/inventory/interface_id.h"

namespace vantora::vuru {
namespace {

using platform::InterfaceRow;

constexpr std::string_view kAmbiguous = "vuru_adapter_ownership_ambiguous";

// Only the row's side needs normalizing; vuruAdapterGuid already yields lower case without braces.
bool SameGuid(std::string_view row_guid, std::string_view alias) {
  return networkhost::inventory::normalizeInterfaceID(row_guid) == vuruAdapterGuid(alias);
}

}  // namespace

bool validVuruAdapterName(std::string_view name) {
  if (name.size() < kVuruAdapterPrefix.size() + 1 || name.size() > 32) return false;
  if (!name.starts_with(kVuruAdapterPrefix)) return false;
  for (char c : name.substr(kVuruAdapterPrefix.size())) {
    if (c != '-' && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z')) return false;
  }
  return true;
}

std::string vuruAdapterGuid(std::string_view alias) {
  // The 16 bytes of a GUID in memory are Data1 and Data2/Data3 little-endian, then Data4 in
  // order; the digest is those bytes, so the text reverses the first three groups.
  const crypto::Md5Digest d = crypto::Md5(alias);
  // 32 hex digits, 4 hyphens and the terminating null make 37.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", d[3], d[2],
                d[1], d[0], d[5], d[4], d[7], d[6], d[8], d[9], d[10], d[11], d[12], d[13], d[14],
                d[15]);
  return out;
}

bool vuruOwnedAdapter(std::string_view expected, const InterfaceRow& row) {
  if (!validVuruAdapterName(row.alias)) return false;
  if (!expected.empty() && expected != row.alias) return false;
  return SameGuid(row.guid, row.alias);
}

Result<std::vector<InterfaceRow>> vuruRetirementCandidates(const std::vector<InterfaceRow>& rows,
                                                           std::string_view name) {
  std::vector<InterfaceRow> out;
  const std::string name_guid = name.empty() ? std::string() : vuruAdapterGuid(name);
  for (const InterfaceRow& row : rows) {
    if (!name.empty()) {
      // Either half of the identity counts as a claim. A name that breaks the alias rule also
      // fails here if a row bears it: "Ethernet" matches its row but can never be owned.
      const bool claims =
          row.alias == name || networkhost::inventory::normalizeInterfaceID(row.guid) == name_guid;
      if (claims && !vuruOwnedAdapter(name, row)) return Error(kAmbiguous);
    }
    if (!vuruOwnedAdapter(name, row)) continue;
    // Compares with the rows accepted so far, so foreign rows cannot cause a collision.
    for (const InterfaceRow& taken : out) {
      if (taken.luid == row.luid || networkhost::inventory::normalizeInterfaceID(taken.guid) ==
                                        networkhost::inventory::normalizeInterfaceID(row.guid)) {
        return Error(kAmbiguous);
      }
    }
    out.push_back(row);
  }
  return out;
}

}  // namespace vantora::vuru
