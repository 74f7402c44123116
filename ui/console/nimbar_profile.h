// The Nimbar profile form's rules: the six fields with their initial texts, each field's check
// (on the text trimmed of white space) with its error text, the key test (canonical standard
// Base64 of 32 to 128 bytes) and the compact profile document the form closes with. The form
// keeps the key only while it is open; nothing here stores or logs a field.
#pragma once

#include <QString>
#include <array>
#include <optional>

namespace vantora::ui::console {

enum class NimbarField { kName, kServer, kPort, kKey, kSessionContext, kHealthUrl };
inline constexpr size_t kNimbarFieldCount = 6;

struct NimbarProfileFields {
  QString name = QStringLiteral("Nimbar");
  QString server = {};
  QString port = QStringLiteral("18555");
  QString key = {};
  QString sessionContext = QStringLiteral("vantora-nimbar-direct-v1");
  QString healthUrl = QStringLiteral("https://example.com/");
};

// The error text of one field's check, or nothing when it passes.
std::optional<QString> CheckNimbarField(NimbarField field, const QString& text);

// True for canonical standard Base64 (with its padding) of 32 to 128 bytes.
bool ValidNimbarKey(const QString& text);

// Every field's check in the order of the form (nothing for a field that passes).
std::array<std::optional<QString>, kNimbarFieldCount> CheckNimbarFields(
    const NimbarProfileFields& fields);

// The profile document as compact JSON text, or nothing when a field fails its check.
std::optional<QString> NimbarProfileDocument(const NimbarProfileFields& fields);

}  // namespace vantora::ui::console
