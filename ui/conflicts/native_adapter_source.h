// The adapter list the detection uses on a real machine: netsh's interface table (2 s), the
// tunnel drivers route print names (500 ms), and the platform's interface list when the tools
// give nothing.
#pragma once

#include <QList>
#include <chrono>

#include "ui/conflicts/adapter_listing.h"
#include "ui/conflicts/vuru_conflict_detector.h"

namespace vantora::ui::conflicts {

// How long each tool may run before its listing counts as missing.
struct NativeToolWaits {
  std::chrono::milliseconds netsh{2000};
  std::chrono::milliseconds route{500};
};

AdapterSource NativeAdapterSource(NativeToolWaits waits = {});

// Every interface with an address that is neither loopback nor link-local, as connected.
QList<NetworkAdapterInfo> PlatformInterfaceAdapters();

}  // namespace vantora::ui::conflicts
