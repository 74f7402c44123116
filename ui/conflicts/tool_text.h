// Text of the system tools the conflict detection and the closer run: their output comes in the
// console code page (866 on a Russian Windows), sometimes in 1251 or UTF-8, and is turned into
// text here before it is parsed.
#pragma once

#include <QByteArray>
#include <QString>

namespace vantora::ui::conflicts {

// Byte by byte; 0xB0–0xDF stay as the characters with the same numbers (the line-drawing
// characters are never needed here).
QString DecodeCp866(const QByteArray& bytes);
// Byte by byte: the Cyrillic letters and Ё/ё; every other byte as the character with its number.
QString DecodeCp1251(const QByteArray& bytes);
// Strict UTF-8 when the bytes are UTF-8; else code page 866 or 1251, whichever shows one of the
// marker words of the tools' Russian output (866 when neither does).
QString DecodeOemOrUtf8(const QByteArray& bytes);

}  // namespace vantora::ui::conflicts
