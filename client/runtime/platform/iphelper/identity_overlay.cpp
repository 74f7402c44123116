// The identity overlay's derivation and merge rules.
#include "client/runtime/platform/iphelper/identity_overlay.h"

#include <algorithm>
#include <map>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/ids/ids.h"

namespace vantora::platform {
namespace {

// The name space of derived interface GUIDs (a fixed version-4 GUID of our own).
constexpr ids::GuidBytes kInterfaceGuidNamespace = {0x5b, 0x0d, 0x8e, 0x41, 0x27, 0xc3, 0x4f, 0x6a,
                                                    0x9d, 0x12, 0x6e, 0x35, 0xa0, 0x7c, 0x18, 0xf4};

// Builds a row field by field: a value set in the record wins, while zero, empty text or a null
// record falls back to the link or to a derived value.
InterfaceRow RowFor(uint64_t namespace_id, const LinkRow& link, const OverlayRow* record) {
  InterfaceRow row;
  row.index = link.index;
  row.if_type = record && record->if_type != 0 ? record->if_type : link.if_type;
  row.guid = record && !record->guid.empty() ? record->guid
                                             : DerivedInterfaceGuid(namespace_id, link.index);
  // Uses row.if_type, so the type must be settled first: with 6 in the link and 71 in the record,
  // the derived LUID is built from 71.
  row.luid =
      record && record->luid != 0 ? record->luid : DerivedInterfaceLuid(row.if_type, link.index);
  row.alias = record && !record->alias.empty() ? record->alias : link.name;
  row.description = record && !record->description.empty() ? record->description : link.name;
  row.oper_status = record && record->oper_status != 0 ? record->oper_status
                    : link.up                          ? kIfOperUp
                                                       : kIfOperDown;
  row.presence = record && record->presence_unknown ? InterfacePresence::kUnknown
                                                    : InterfacePresence::kPresent;
  return row;
}

}  // namespace

// Hashes the fixed name space bytes followed by text such as "12:3", so the same pair gives the
// same GUID on each run. The colon keeps 12 and 3 apart from 1 and 23. Changing the name space or
// this format changes the derived GUIDs.
std::string DerivedInterfaceGuid(uint64_t namespace_id, uint32_t index) {
  std::string name(kInterfaceGuidNamespace.begin(), kInterfaceGuidNamespace.end());
  name += std::to_string(namespace_id) + ":" + std::to_string(index);
  const crypto::Sha1Digest digest = crypto::Sha1(name);
  ids::GuidBytes bytes;
  // SHA-1 yields 20 bytes, of which the first 16 are kept.
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x50);  // version 5
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return ids::FormatGuid(bytes, ids::GuidForm::kPlain);
}

// The type takes bits 48 to 63, the index bits 24 to 47, and the low 24 bits stay zero: type 6
// with index 2 gives 0x0006000002000000.
NetLuid DerivedInterfaceLuid(uint32_t if_type, uint32_t index) {
  return (static_cast<NetLuid>(if_type & 0xffff) << 48) |
         (static_cast<NetLuid>(index & 0xffffff) << 24);
}

// Works in two passes: first a row for each existing link in index order, then rows for retained
// records whose index has no link, in overlay order.
std::vector<InterfaceRow> MergeInterfaceRows(uint64_t namespace_id,
                                             const std::vector<LinkRow>& links,
                                             const std::vector<OverlayRow>& overlay) {
  std::map<uint32_t, const OverlayRow*> by_index;
  // emplace keeps the first of several records with the same index. The map points into overlay,
  // which must stay unchanged during the merge.
  for (const OverlayRow& record : overlay) by_index.emplace(record.index, &record);

  std::vector<const LinkRow*> sorted;
  for (const LinkRow& link : links) sorted.push_back(&link);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const LinkRow* a, const LinkRow* b) { return a->index < b->index; });

  std::vector<InterfaceRow> rows;
  std::map<uint32_t, bool> linked;
  for (const LinkRow* link : sorted) {
    auto it = by_index.find(link->index);
    // A record made for another link (the index was handed on) says nothing about this one.
    const OverlayRow* record =
        it != by_index.end() && (it->second->link.empty() || it->second->link == link->name)
            ? it->second
            : nullptr;
    rows.push_back(RowFor(namespace_id, *link, record));
    // Marked even when the record was rejected as another link's, so that a retained record cannot
    // add a second row for an index in use.
    linked[link->index] = true;
  }
  for (const OverlayRow& record : overlay) {
    if (!record.retained || linked.contains(record.index)) continue;
    // A link that is down is made up from the record, so RowFor can fill the row by the same
    // rules.
    LinkRow gone{record.index, record.link, record.if_type ? record.if_type : kIfTypeEthernet,
                 false};
    InterfaceRow row = RowFor(namespace_id, gone, &record);
    // Set after RowFor, which would otherwise leave the recorded status or kIfOperDown.
    row.oper_status = kIfOperNotPresent;
    row.presence = InterfacePresence::kAbsent;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vantora::platform
