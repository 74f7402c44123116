/*
 * Checks the texts of the profile form and builds the profile document from them. Each check trims
 * its text and gives an error text or nothing. The document is built only after every field has
 * passed, and it trims the same way, so the text written is the text that was checked.
 */
#include "ui/console/nimbar_profile.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QUrl>
#include <map>
#include <string>
#include <nlohmann/json.hpp>

namespace vantora::ui::console {
namespace {

QString FormText(const char* utf8) { return QString::fromUtf8(utf8); }

bool Matches(const QString& text, const char* pattern) {
  // Each pattern is compiled once per thread, which needs no lock. Entries are never removed, so
  // pass only fixed patterns. In these patterns `$` also matches before a final newline, so the
  // text must be trimmed first.
  static thread_local std::map<std::string, QRegularExpression> compiled;
  auto [it, added] = compiled.try_emplace(pattern, QString::fromLatin1(pattern));
  return it->second.match(text).hasMatch();
}

// The port as the form reads it: plain decimal digits; anything else counts as 0.
int PortOf(const QString& text) {
  // Five digits at most keep toInt far from overflow: "99999" converts and then fails the range
  // check, while "+80" gives 0, which is no valid port either.
  if (text.isEmpty() || text.size() > 5 || !Matches(text, "^[0-9]+$")) return 0;
  return text.toInt();
}

bool ValidHealthUrl(const QString& text) {
  if (text.size() > 2048) return false;
  // Strict mode refuses malformed text instead of repairing it. An empty text has no scheme and
  // fails below.
  QUrl url(text, QUrl::StrictMode);
  return url.isValid() && url.scheme() == "https" && !url.host().isEmpty() &&
         url.userInfo().isEmpty();
}

}  // namespace

bool ValidNimbarKey(const QString& text) {
  // Characters outside Latin-1 are replaced in this conversion, so only the comparison with the
  // original text reveals them.
  QByteArray encoded = text.toLatin1();
  if (QString::fromLatin1(encoded) != text) return false;  // not even Latin-1
  // Without this option the decoder would skip illegal characters. For example, 32 bytes encode to
  // 44 characters ending in one "="; the same key without the "=" fails the comparison below.
  auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return false;
  const QByteArray& bytes = *decoded;
  // Only the canonical form passes: encoding the bytes again must give exactly the text.
  return bytes.size() >= 32 && bytes.size() <= 128 && bytes.toBase64() == encoded;
}

std::optional<QString> CheckNimbarField(NimbarField field, const QString& raw) {
  const QString text = raw.trimmed();
  switch (field) {
    case NimbarField::kName:
      if (text.isEmpty() || text.size() > 128) return FormText("Введите название до 128 символов");
      return std::nullopt;
    case NimbarField::kServer:
      // The pattern needs at least one character, so an empty server fails too. A colon is not
      // allowed, which refuses both "host:443" and IPv6 addresses.
      if (!Matches(text, "^[a-zA-Z0-9.-]+$")) return FormText("Введите IPv4 или домен без порта");
      return std::nullopt;
    case NimbarField::kPort: {
      int port = PortOf(text);
      if (port < 1 || port > 65535) return FormText("Порт от 1 до 65535");
      return std::nullopt;
    }
    case NimbarField::kKey:
      if (!ValidNimbarKey(text)) return FormText("Нужен Base64-ключ длиной 32–128 байт");
      return std::nullopt;
    case NimbarField::kSessionContext:
      if (text.size() > 256 || !Matches(text, "^[a-zA-Z0-9._:-]+$")) {
        return FormText("Неверный контекст сессии");
      }
      return std::nullopt;
    case NimbarField::kHealthUrl:
      if (!ValidHealthUrl(text)) return FormText("Введите HTTPS-адрес без учётных данных");
      return std::nullopt;
  }
  // Reached only by a value outside the enumeration, which counts as passing. A new field needs
  // its own case above.
  return std::nullopt;
}

std::array<std::optional<QString>, kNimbarFieldCount> CheckNimbarFields(
    const NimbarProfileFields& f) {
  // The order is that of NimbarField, so a field's value is also its index here.
  return {CheckNimbarField(NimbarField::kName, f.name),
          CheckNimbarField(NimbarField::kServer, f.server),
          CheckNimbarField(NimbarField::kPort, f.port),
          CheckNimbarField(NimbarField::kKey, f.key),
          CheckNimbarField(NimbarField::kSessionContext, f.sessionContext),
          CheckNimbarField(NimbarField::kHealthUrl, f.healthUrl)};
}

std::optional<QString> NimbarProfileDocument(const NimbarProfileFields& fields) {
  for (const auto& error : CheckNimbarFields(fields)) {
    if (error) return std::nullopt;
  }
  auto utf8 = [](const QString& text) { return text.trimmed().toStdString(); };
  // The ordered type keeps the keys in the order written here, where the plain one would sort them
  // by name. The port goes in as a number, and after the checks it cannot be 0.
  nlohmann::ordered_json document = {
      {"schema", 1},
      {"id", utf8(fields.name)},
      {"engine", "nimbar"},
      {"transport", "direct"},
      {"server", {{"host", utf8(fields.server)}, {"port", PortOf(fields.port.trimmed())}}},
      {"auth", {{"password", utf8(fields.key)}}},
      {"sessionContext", utf8(fields.sessionContext)},
      {"healthUrl", utf8(fields.healthUrl)},
      {"routing", {{"mode", "all_proxy"}}},
  };
  // Compact, non-ASCII characters as themselves.
  return QString::fromStdString(document.dump(-1, ' ', /*ensure_ascii=*/false));
}

}  // namespace vantora::ui::console
