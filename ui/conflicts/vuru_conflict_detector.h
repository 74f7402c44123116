// Detection of a competing VPN application: a connected tunnel adapter of another program, named
// after the application that owns it, and the conflict record and Russian message the home
// screen shows for it.
#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "ui/conflicts/adapter_listing.h"

namespace vantora::ui::conflicts {

struct VuruConflictResult {
  QString conflicting_app;  // "Happ", "WireGuard", "Clash", "Tailscale", "OpenVPN" or "NekoRay"
  QString adapter_name;     // as listed
  QVariantMap details;      // "source", "adapterName", "description"

  // The Russian text offering to close the application.
  QString message() const;
  // The map of the conflict record, as the service's priority conflicts carry it.
  QVariantMap toWfpConflict() const;
};

// The application a connected adapter belongs to, or none when it is no competitor (the
// system's own adapters, Teredo, ISATAP and 6to4 are never competitors).
std::optional<QString> ConflictingApplication(const NetworkAdapterInfo& adapter);

using AdapterListCallback = std::function<void(QList<NetworkAdapterInfo>)>;
// Lists the adapters and calls back once, later, on the UI thread.
using AdapterSource = std::function<void(AdapterListCallback)>;
using ConflictCallback = std::function<void(std::optional<VuruConflictResult>)>;

class VuruConflictDetector {
 public:
  // The default source: netsh, route print, then the platform's own interface list.
  VuruConflictDetector();
  explicit VuruConflictDetector(AdapterSource adapters);

  // The first conflicting connected adapter, or none; never fails.
  void detectConflict(ConflictCallback done) const;

 private:
  AdapterSource adapters_;
};

}  // namespace vantora::ui::conflicts
