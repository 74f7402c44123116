/*
 * Turns the printed text of two Windows tools into one adapter list. The netsh table gives names
 * and states; the route print text is then used twice, first to give a driver description to
 * adapters already found, then to add tunnel drivers that match none of them. Lines that don't fit
 * the expected shape are skipped, so unreadable output gives a short or empty list, not an error.
 */
#include "ui/conflicts/adapter_listing.h"

#include <QRegularExpression>

namespace vantora::ui::conflicts {
namespace {

// The literals hold Cyrillic and accented letters, so they must be decoded as UTF-8; Latin-1 would
// garble them.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// Case-sensitive, as is StartsWithAny: callers lower-case the text first and the words are written
// in lower case.
bool ContainsAny(const QString& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text.contains(U(word))) return true;
  }
  return false;
}

bool StartsWithAny(const QString& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text.startsWith(U(word))) return true;
  }
  return false;
}

// Either side holds the other, or they are equal.
bool NamesMatch(const QString& name, const QString& description) {
  // Both sides must be non-empty, because every string contains the empty one. The row pattern and
  // the description parser guarantee that.
  return name == description || name.contains(description) || description.contains(name);
}

}  // namespace

// The negative words are tested first, so a text with both stems, such as "подключение отключено",
// is not connected. An unknown word also reads as not connected.
bool IsConnectedStatus(const QString& state) {
  const QString s = state.toLower().trimmed();
  if (s.isEmpty()) return false;
  if (s.startsWith(U("disconnect")) || s.contains(U("отключ")) ||
      StartsWithAny(s, {"disabled", "getrennt", "déconnect", "deconnect", "desconect"})) {
    return false;
  }
  if (s.startsWith(U("connect")) || s.contains(U("подключ"))) return true;
  // Compared whole, since "up" as a prefix would also accept unrelated words.
  for (const char* word : {"соединен", "соединено", "up", "enabled", "включен", "включено"}) {
    if (s == U(word)) return true;
  }
  return StartsWithAny(s, {"verbunden", "conectad"});
}

QList<NetworkAdapterInfo> ParseNativeNetworkOutput(const QString& netsh_text,
                                                   const QString& route_text) {
  // The columns are admin state, state, type and name. The last group takes the rest of the line,
  // so "Enabled Connected Dedicated Ethernet 2" gives the name "Ethernet 2" and the state
  // "Connected".
  static const QRegularExpression kRow(QStringLiteral(R"(^(\S+)\s+(\S+)\s+(\S+)\s+(.+)$)"));
  QList<NetworkAdapterInfo> adapters;
  bool in_table = false;
  for (const QString& raw : netsh_text.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    // The dashed rule marks the start of the rows in any language, which skips the translated
    // header above it.
    if (line.startsWith(QStringLiteral("---"))) {
      in_table = true;
      continue;
    }
    if (!in_table || line.isEmpty()) continue;
    QRegularExpressionMatch match = kRow.match(line);
    if (!match.hasMatch()) continue;
    const QString name = match.captured(4).trimmed();
    adapters.append(NetworkAdapterInfo{name, name, IsConnectedStatus(match.captured(2))});
  }
  if (route_text.isEmpty()) return adapters;

  const QStringList descriptions = ParseRoutePrintDescriptions(route_text);
  // The first fitting description wins: adapter "WireGuard" takes "WireGuard Tunnel #2", which
  // contains its name. The client's own driver is left out.
  for (NetworkAdapterInfo& adapter : adapters) {
    const QString name = adapter.adapter_name.toLower();
    for (const QString& description : descriptions) {
      const QString d = description.toLower();
      const bool qualifies =
          ContainsAny(d, {"wintun", "wireguard", "sing-tun", "tap"}) && !d.contains(U("vantora"));
      if (qualifies && NamesMatch(name, d)) {
        adapter.description = description;
        break;
      }
    }
  }
  for (const QString& description : descriptions) {
    const QString d = description.toLower();
    // "tap" is missing here on purpose of the matching: such a driver can describe a listed
    // adapter but is never added by itself.
    if (!ContainsAny(d, {"sing-tun", "wintun", "wireguard"}) || d.contains(U("vantora"))) continue;
    bool known = false;
    for (const NetworkAdapterInfo& adapter : adapters) {
      const QString name = adapter.adapter_name.toLower();
      if (NamesMatch(name, d) || adapter.description.toLower() == d) known = true;
    }
    // Route print gives no state, so the entry is marked connected. Later descriptions are
    // compared with it too, so a repeated one is added once.
    if (!known) adapters.append(NetworkAdapterInfo{description, description, true});
  }
  return adapters;
}

QStringList ParseRoutePrintDescriptions(const QString& route_text) {
  if (route_text.isEmpty()) return {};
  static const QRegularExpression kSection(
      QStringLiteral(R"((?:Interface List|Список интерфейсов)[\r\n]+([\s\S]*?)={10,})"),
      QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression kRule(QStringLiteral("={10,}"));
  static const QRegularExpression kLine(QStringLiteral(R"(^\s*\d+\.\.+([\s\S]*?)$)"));
  static const QRegularExpression kHardware(QStringLiteral(R"(^[0-9a-fA-F\s\.]+\.\.+)"));

  QString section;
  if (QRegularExpressionMatch match = kSection.match(route_text); match.hasMatch()) {
    section = match.captured(1);
  } else {
    // With a heading in another language, the list is taken as the text between the first two
    // rules. The heading itself is dropped below because it lacks an index and dots.
    QList<QRegularExpressionMatch> rules;
    for (auto it = kRule.globalMatch(route_text); it.hasNext();) rules.append(it.next());
    if (rules.size() >= 2) {
      const qsizetype from = rules[0].capturedEnd();
      section = route_text.mid(from, rules[1].capturedStart() - from);
    }
  }
  QStringList descriptions;
  for (const QString& raw : section.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    const QString lower = line.toLower();
    if (line.isEmpty() || line.startsWith(QLatin1Char('=')) ||
        lower.contains(QStringLiteral("interface list")) ||
        lower.contains(U("список интерфейсов"))) {
      continue;
    }
    QRegularExpressionMatch match = kLine.match(line);
    if (!match.hasMatch()) continue;
    QString rest = match.captured(1);
    // Strips the hex bytes and the dots after them. The match must end in dots, so the "E" of a
    // following "Ethernet" is kept although it is a hex digit.
    rest.remove(kHardware);
    rest = rest.trimmed();
    if (!rest.isEmpty()) descriptions.append(rest);
  }
  return descriptions;
}

}  // namespace vantora::ui::conflicts
