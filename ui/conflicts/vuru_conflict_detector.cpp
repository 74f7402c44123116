/*
 * Decides whether an adapter listing shows a competing VPN and describes the first one found.
 * detectConflict asks its adapter source for the list, passes the connected entries to
 * ConflictingApplication in order, and reports a result for the first match. That result can then
 * be turned into the user's message and into a conflict record.
 */
#include "ui/conflicts/vuru_conflict_detector.h"

#include <QRegularExpression>
#include <QVariantList>

#include "ui/conflicts/native_adapter_source.h"

namespace vantora::ui::conflicts {
namespace {

QString Utf(const char* utf8) { return QString::fromUtf8(utf8); }

// Expects lower-case text that is already known to describe a tunnel, which is why it has a
// fallback name and no "none". The "sing" and "happ" test comes first and so wins over the words
// in the table.
QString InferApplication(const QString& joined) {
  if (joined.contains(Utf("sing")) || joined.contains(Utf("happ"))) return Utf("Happ");
  const std::pair<const char*, const char*> known[] = {
      {"wireguard", "WireGuard"}, {"clash", "Clash"},     {"tailscale", "Tailscale"},
      {"openvpn", "OpenVPN"},     {"nekoray", "NekoRay"},
  };
  for (const auto& [word, name] : known) {
    if (joined.contains(Utf(word))) return Utf(name);
  }
  return Utf("Happ");
}

}  // namespace

std::optional<QString> ConflictingApplication(const NetworkAdapterInfo& adapter) {
  // "tun" with optional digits must stand apart from other letters: "tun0" and "my-tun" match,
  // "tunnel" and "tuna" do not. The class lists only a–z, so the text has to be lowered first.
  static const QRegularExpression kTun(QStringLiteral(R"((^|[^a-z])tun\d*($|[^a-z]))"));
  const QString n = adapter.adapter_name.toLower().trimmed();
  const QString s = adapter.description.toLower().trimmed();
  // Runs before the other rules, because these adapters can match them too: "wg0" described as
  // "Vantora WireGuard" is no competitor.
  for (const char* own : {"vantora", "teredo", "isatap", "6to4"}) {
    if (n.contains(Utf(own)) || s.contains(Utf(own))) return std::nullopt;
  }
  // The bare word "happ" is enough in a description, while a name needs "happ-tun" to match here.
  if (n.contains(Utf("happ-tun")) || n.contains(Utf("sing-tun")) || s.contains(Utf("happ-tun")) ||
      s.contains(Utf("happ")) || s.contains(Utf("sing-tun"))) {
    return Utf("Happ");
  }
  if (n == Utf("wireguard") || n.startsWith(Utf("wg")) || s.contains(Utf("wireguard"))) {
    return Utf("WireGuard");
  }
  if (n.contains(Utf("wintun")) || s.contains(Utf("wintun")) || kTun.match(n).hasMatch() ||
      kTun.match(s).hasMatch()) {
    // Either text may name the application: "tun" with "OpenVPN Wintun" gives OpenVPN.
    return InferApplication(n + QLatin1Char(' ') + s);
  }
  return std::nullopt;
}

QString VuruConflictResult::message() const {
  const QString lower = conflicting_app.toLower();
  // WireGuard and names containing "vpn", such as OpenVPN, get the general wording, as does an
  // empty name.
  if (conflicting_app.isEmpty() || lower.contains(Utf("wireguard")) || lower.contains(Utf("vpn"))) {
    return Utf("Другая программа мешает подключению. Vantora может закрыть её и подключиться");
  }
  return Utf("Программа ") + conflicting_app +
         Utf(" мешает подключению. Vantora может закрыть её и подключиться");
}

QVariantMap VuruConflictResult::toWfpConflict() const {
  // A missing key yields an invalid QVariant, and only then is the fallback used.
  const auto detail = [this](const char* key, const char* fallback) {
    const QVariant value = details.value(Utf(key));
    return value.isValid() ? value : QVariant(Utf(fallback));
  };
  // The weights 65535 here and 65513 below are fixed values, not read from the system; they place
  // the competitor above the own sublayer.
  QVariantMap higher{
      {Utf("name"), adapter_name},
      {Utf("providerName"), conflicting_app},
      {Utf("weight"), 65535},
      {Utf("sublayerKey"), detail("sublayerKey", "{sing-tun-sublayer}")},
      {Utf("providerKey"), detail("providerKey", "{sing-tun-provider}")},
  };
  QVariantMap map{
      {Utf("kind"), Utf("wfp_priority_conflict")},
      {Utf("ownWeight"), 65513},
      {Utf("userMessage"), message()},
      {Utf("conflictingApp"), conflicting_app},
      {Utf("adapterName"), adapter_name},
      {Utf("sublayerName"), QVariant::fromValue(nullptr)},
      {Utf("higherSublayers"), QVariantList{higher}},
  };
  // Inserted last, so a detail replaces a field of the same name. A "providerKey" detail therefore
  // appears both at the top level and inside the higher sublayer.
  for (auto it = details.begin(); it != details.end(); ++it) map.insert(it.key(), it.value());
  return map;
}

VuruConflictDetector::VuruConflictDetector() : adapters_(NativeAdapterSource()) {}

VuruConflictDetector::VuruConflictDetector(AdapterSource adapters)
    : adapters_(std::move(adapters)) {}

void VuruConflictDetector::detectConflict(ConflictCallback done) const {
  adapters_([done = std::move(done)](QList<NetworkAdapterInfo> adapters) {
    for (const NetworkAdapterInfo& adapter : adapters) {
      // The connection state is checked here because ConflictingApplication does not look at it.
      if (!adapter.connected) continue;
      std::optional<QString> app = ConflictingApplication(adapter);
      if (!app) continue;
      // The name goes out as listed, with its case and outer spaces, although matching used a
      // trimmed lower-case copy.
      done(VuruConflictResult{*app, adapter.adapter_name,
                              QVariantMap{{Utf("source"), Utf("adapter")},
                                          {Utf("adapterName"), adapter.adapter_name},
                                          {Utf("description"), adapter.description}}});
      // Ends the search, so `done` runs once even when several competitors are connected.
      return;
    }
    done(std::nullopt);
  });
}

}  // namespace vantora::ui::conflicts
