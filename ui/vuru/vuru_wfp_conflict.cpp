#include "ui/vuru/vuru_wfp_conflict.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "client/runtime/logmask/sanitize.h"

namespace vantora::ui::vuru {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

bool IsGuid(const json& value) {
  static const QRegularExpression kGuid(QStringLiteral(
      "^\\{?[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}?$"));
  return value.is_string() &&
         kGuid.match(QString::fromStdString(value.get<std::string>())).hasMatch();
}

std::string GuidOrEmpty(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && IsGuid(*it) ? it->get<std::string>() : std::string();
}

int64_t NonNegativeOrZero(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    return it->get<uint64_t>() > uint64_t{INT64_MAX} ? 0
                                                     : static_cast<int64_t>(it->get<uint64_t>());
  }
  return std::max<int64_t>(0, it->get<int64_t>());
}

std::string Label(const json& object, const char* name) {
  auto it = object.find(name);
  return CleanConflictLabel(it == object.end() ? json() : *it).toStdString();
}

QString ConflictText(const ordered_json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                               : QString();
}

// The program named by the winning sublayer: the one the host found to win, else the first.
QString ProgramLabel(const ordered_json& map) {
  auto list = map.find("higherSublayers");
  if (list == map.end() || !list->is_array() || list->empty()) return {};
  const QString winner = ConflictText(map, "conflictingSublayerKey");
  const ordered_json* chosen = &list->front();
  for (const ordered_json& entry : *list) {
    if (entry.is_object() && ConflictText(entry, "sublayerKey") == winner) {
      chosen = &entry;
      break;
    }
  }
  if (!chosen->is_object()) return {};
  QString label = ConflictText(*chosen, "providerName");
  return label.isEmpty() ? ConflictText(*chosen, "name") : label;
}

}  // namespace

QString CleanConflictLabel(const json& value) {
  if (!value.is_string()) return {};
  QString text = QString::fromStdString(logmask::sanitizeVuruLogText(value.get<std::string>()));
  text.replace(u'\r', u' ').replace(u'\n', u' ');
  static const QRegularExpression kVpn(QStringLiteral("vpn"),
                                       QRegularExpression::CaseInsensitiveOption);
  text.replace(kVpn, QStringLiteral("сетевой клиент"));
  // Characters, not UTF-16 units: a cut never splits a surrogate pair.
  const QList<uint> chars = text.toUcs4();
  if (chars.size() <= kMaxConflictLabelChars) return text;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()),
                           kMaxConflictLabelChars);
}

VuruWfpConflict::VuruWfpConflict(ordered_json map)
    : map_(std::make_unique<ordered_json>(std::move(map))) {}
VuruWfpConflict::VuruWfpConflict(const VuruWfpConflict& other)
    : map_(std::make_unique<ordered_json>(*other.map_)) {}
VuruWfpConflict& VuruWfpConflict::operator=(const VuruWfpConflict& other) {
  map_ = std::make_unique<ordered_json>(*other.map_);
  return *this;
}
VuruWfpConflict::VuruWfpConflict(VuruWfpConflict&&) noexcept = default;
VuruWfpConflict& VuruWfpConflict::operator=(VuruWfpConflict&&) noexcept = default;
VuruWfpConflict::~VuruWfpConflict() = default;

std::optional<VuruWfpConflict> VuruWfpConflict::parse(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto kind = value.find("kind");
  if (kind == value.end() || *kind != kWfpConflictKind) return std::nullopt;

  ordered_json sublayers = ordered_json::array();
  if (auto list = value.find("higherSublayers"); list != value.end() && list->is_array()) {
    const size_t count = std::min(list->size(), kMaxConflictSublayers);
    for (size_t i = 0; i < count; ++i) {
      const json& entry = (*list)[i];
      if (!entry.is_object()) continue;
      ordered_json kept;
      kept["name"] = Label(entry, "name");
      kept["providerName"] = Label(entry, "providerName");
      kept["providerKey"] = GuidOrEmpty(entry, "providerKey");
      kept["sublayerKey"] = GuidOrEmpty(entry, "sublayerKey");
      kept["weight"] = NonNegativeOrZero(entry, "weight");
      kept["service"] = Label(entry, "service");
      kept["processId"] = NonNegativeOrZero(entry, "processId");
      sublayers.push_back(std::move(kept));
    }
  }
  ordered_json map;
  map["kind"] = kWfpConflictKind;
  map["ownWeight"] = NonNegativeOrZero(value, "ownWeight");
  map["conflictingSublayerKey"] = GuidOrEmpty(value, "conflictingSublayerKey");
  map["higherSublayers"] = std::move(sublayers);
  if (auto truncated = value.find("truncated"); truncated != value.end() && *truncated == true) {
    map["truncated"] = true;
  }
  for (const char* name : {"userMessage", "conflictingApp"}) {
    if (auto it = value.find(name); it != value.end() && it->is_string()) map[name] = *it;
  }
  return VuruWfpConflict(std::move(map));
}

std::optional<VuruWfpConflict> VuruWfpConflict::parse(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QByteArray text = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
  return parse(json::parse(text.toStdString(), nullptr, /*allow_exceptions=*/false));
}

VuruWfpConflict VuruWfpConflict::fromCompetingFilter() {
  ordered_json entry;
  entry["name"] = "sing-tun";
  entry["providerName"] = "Happ";
  entry["weight"] = 65535;
  // Placeholders, not GUIDs: nothing was measured.
  entry["sublayerKey"] = "{sing-tun-sublayer}";
  entry["providerKey"] = "{sing-tun-provider}";
  ordered_json map;
  map["kind"] = kWfpConflictKind;
  map["ownWeight"] = 65513;
  map["userMessage"] = kMsgHappConflict;
  map["conflictingApp"] = "Happ";
  map["higherSublayers"] = ordered_json::array({std::move(entry)});
  return VuruWfpConflict(std::move(map));
}

QString VuruWfpConflict::message() const {
  if (QString given = ConflictText(*map_, "userMessage"); !given.isEmpty()) return given;
  const QString label = ProgramLabel(*map_);
  const QString lower = label.toLower();
  if (lower.contains(QStringLiteral("sing-tun")) || lower.contains(QStringLiteral("happ")) ||
      ConflictText(*map_, "conflictingApp").toLower() == QStringLiteral("happ")) {
    return QString::fromUtf8(kMsgHappConflict);
  }
  const QString who =
      label.isEmpty() ? QStringLiteral("Другая программа") : QStringLiteral("Программа ") + label;
  return who + QStringLiteral(" мешает подключению. Vantora может закрыть её и подключиться");
}

QString VuruWfpConflict::explanation() const {
  return message() +
         QStringLiteral(
             "\n\nЗакройте конфликтующую программу её штатными средствами и повторите "
             "подключение. Если она нужна для работы, передайте отчёт в поддержку. Vantora не "
             "меняет чужие фильтры.\n\n") +
         QString::fromStdString(map_->dump(2, ' ', false, json::error_handler_t::replace)) +
         QStringLiteral(
             "\n\nСписок показывает кандидатов по приоритету. PID относится к текущему процессу "
             "указанной службы; создатель фильтра может быть неизвестен.");
}

QString VuruWfpConflict::reportDetails() const {
  return QString::fromStdString(map_->dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace vantora::ui::vuru
