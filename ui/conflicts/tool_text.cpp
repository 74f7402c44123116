/*
 * Turns the raw bytes of console tools into text. Strict UTF-8 is tried first; bytes that break it
 * are decoded as 866 and then as 1251, and the first result holding a known Russian word wins. The
 * two byte decoders accept every input, so the marker words are the only evidence that separates
 * them.
 */
#include "ui/conflicts/tool_text.h"

#include <QStringDecoder>
#include <array>

namespace vantora::ui::conflicts {
namespace {

constexpr std::array<char16_t, 16> kCp866High = {
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

// The markers are lower-case word stems, so the text is lowered first and differing endings still
// match.
bool HasMarkerWord(const QString& text) {
  const QString lower = text.toLower();
  for (const char* marker : {"подключ", "отключ", "состояние", "интерфейс", "список"}) {
    if (lower.contains(QString::fromUtf8(marker))) return true;
  }
  return false;
}

}  // namespace

QString DecodeCp866(const QByteArray& bytes) {
  QString text;
  text.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 && b <= 0xAF) {
      // The letters come in two runs: 0x80–0xAF gives U+0410–U+043F, and 0xE0–0xEF goes on from
      // U+0440. So 0x8F becomes U+041F.
      text += QChar(char16_t(0x0410 + (b - 0x80)));
    } else if (b >= 0xE0 && b <= 0xEF) {
      text += QChar(char16_t(0x0440 + (b - 0xE0)));
    } else if (b >= 0xF0) {
      text += QChar(kCp866High[b - 0xF0]);
    } else {
      text += QChar(char16_t(b));
    }
  }
  return text;
}

QString DecodeCp1251(const QByteArray& bytes) {
  QString text;
  text.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0xC0) {
      text += QChar(char16_t(0x0410 + (b - 0xC0)));
    } else if (b == 0xA8) {
      text += QChar(char16_t(0x0401));
    } else if (b == 0xB8) {
      text += QChar(char16_t(0x0451));
    } else {
      text += QChar(char16_t(b));
    }
  }
  return text;
}

QString DecodeOemOrUtf8(const QByteArray& bytes) {
  if (bytes.isEmpty()) return QString();
  // Stateless makes a sequence cut off at the end an error instead of holding it for a next call.
  // Plain ASCII is valid UTF-8 and so never reaches the code pages.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(bytes);
  if (!utf8.hasError()) return text;
  QString oem = DecodeCp866(bytes);
  if (HasMarkerWord(oem)) return oem;
  QString ansi = DecodeCp1251(bytes);
  if (HasMarkerWord(ansi)) return ansi;
  return oem;
}

}  // namespace vantora::ui::conflicts
