// The identity overlay: what a kernel link lacks to be a Windows interface row. A link has an
// index, a name of at most 15 bytes, a type and an up/down state; the overlay adds the GUID and
// LUID (derived, or recorded), a longer alias and a description, type and status overrides, and
// keeps rows for adapters that are gone. Every backend builds its interface table through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::platform {

// A link as the kernel (or the emulated link table) knows it.
struct LinkRow {
  uint32_t index = 0;
  std::string name;
  uint32_t if_type = kIfTypeEthernet;
  bool up = true;
};

// What the overlay records for one adapter. Empty texts and zero numbers fall back to what the
// link gives or the derivation rules below.
struct OverlayRow {
  uint32_t index = 0;
  // The link name the record was made for: when a different link holds the index now, the
  // record does not apply to it (the index was reassigned).
  std::string link{};
  std::string guid{};
  NetLuid luid = 0;
  std::string alias{};
  std::string description{};
  uint32_t if_type = 0;
  uint32_t oper_status = 0;
  // A row kept (absent, operStatus 6) after its link is gone.
  bool retained = false;
  // Overrides the presence of a row whose link exists ("unknown" when the backend cannot tell).
  bool presence_unknown = false;
  // The process that holds the adapter open (a tunnel adapter its engine made). On the emulated
  // machine the adapter reads as down once that process is gone, as the driver sets the adapter
  // of a closed session down.
  std::optional<ProcessStamp> owner{};
};

// The GUID of a link without a record: a name-based (version 5) UUID of the network namespace
// identity and the index, so one link keeps its GUID across reads.
std::string DerivedInterfaceGuid(uint64_t namespace_id, uint32_t index);
// The LUID of a link without a record: its type in bits 48..63, its index in bits 24..47.
NetLuid DerivedInterfaceLuid(uint32_t if_type, uint32_t index);

// The interface table: one row per link in index order (overlay applied), then the retained
// rows of adapters whose link is gone.
std::vector<InterfaceRow> MergeInterfaceRows(uint64_t namespace_id,
                                             const std::vector<LinkRow>& links,
                                             const std::vector<OverlayRow>& overlay);

}  // namespace vantora::platform
