// Every glyph and icon the views ask for exists: the line icons the QML files name are in the
// design system's icon set, and each character of the views' texts (the QML files' string
// literals and the texts the UI's C++ gives them) is drawn by the window's fonts (Onest, as the
// window program loads it, then the fonts the system falls back to), not as the empty box of a
// missing glyph.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QRawFont>
#include <QRegularExpression>
#include <QTextLayout>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "testing/support/scoped_env.h"
#include "ui/shell/app.h"
#include "ui/theme/atmosphere_icon.h"

namespace vantora::ui::shell {
namespace {

QString SourceDir() { return QString::fromLocal8Bit(std::getenv("VANTORA_SOURCE_DIR")); }

// The files under the folders `folders` of the source tree whose names match `patterns`.
QStringList SourceFiles(const QStringList& folders, const QStringList& patterns) {
  QStringList files;
  for (const QString& folder : folders) {
    QDirIterator it(SourceDir() + "/" + folder, patterns, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
  }
  return files;
}

QString Read(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return QString::fromUtf8(file.readAll());
}

// Where each thing was found: a name or a character, and the files that ask for it.
using Findings = std::map<QString, std::set<QString>>;

std::string Describe(const Findings& findings) {
  std::string out;
  for (const auto& [what, files] : findings) {
    out += "  \"" + what.toStdString() + "\" (U+" +
           QString::number(what.toUcs4().value(0), 16).toUpper().toStdString() + ") in";
    for (const QString& file : files) out += " " + file.mid(SourceDir().size() + 1).toStdString();
    out += "\n";
  }
  return out;
}

// The views: the desktop UI's QML and the mobile screens'.
QStringList QmlFiles() { return SourceFiles({"ui", "mobile"}, {"*.qml"}); }

TEST(GlyphsTest, EveryIconTheViewsNameIsInTheIconSet) {
  ASSERT_FALSE(SourceDir().isEmpty()) << "VANTORA_SOURCE_DIR is not set";
  const QStringList known = theme::AtmosphereIcon::Names();
  // An icon is named by the icon's `name`, a control's `iconName` or an entry's `icon`; every
  // quoted name on the right of one counts (a choice between two names gives both).
  static const QRegularExpression kIconLine(
      R"((?<![\w.])(?:name|iconName|icon)\s*:\s*([^;\n}]*))");
  static const QRegularExpression kQuoted(R"re("([^"]*)")re");
  // An icon's name is lower case with hyphens; a person's or a server's name is not an icon.
  static const QRegularExpression kIconName(R"(^[a-z][a-z0-9-]*$)");
  Findings unknown;
  int named = 0;
  for (const QString& file : QmlFiles()) {
    for (const QRegularExpressionMatch& line : kIconLine.globalMatch(Read(file))) {
      for (const QRegularExpressionMatch& quoted : kQuoted.globalMatch(line.captured(1))) {
        const QString name = quoted.captured(1);
        if (!kIconName.match(name).hasMatch()) continue;
        ++named;
        if (!known.contains(name)) unknown[name].insert(file);
      }
    }
  }
  EXPECT_GT(named, 20) << "the views' icon names were not found";
  EXPECT_TRUE(unknown.empty()) << "icons the icon set does not have:\n" << Describe(unknown);
}

// The characters of every string literal of `text` (double or single quoted, escapes left as
// written) into `out`, each with `file`.
void CollectCharacters(const QString& text, const QString& file, bool single_quotes,
                       Findings& out) {
  static const QRegularExpression kDouble(R"re("((?:[^"\\\n]|\\.)*)")re");
  static const QRegularExpression kSingle(R"re('((?:[^'\\\n]|\\.)*)')re");
  for (const QRegularExpression* pattern : {&kDouble, &kSingle}) {
    if (pattern == &kSingle && !single_quotes) continue;
    for (const QRegularExpressionMatch& literal : pattern->globalMatch(text)) {
      for (char32_t c : literal.captured(1).toUcs4()) {
        if (c >= 0x20) out[QString::fromUcs4(&c, 1)].insert(file);
      }
    }
  }
}

// Whether the window's text draws `character` in the application's font: laid out as a text
// item lays it out (Qt's own fallback to the system's fonts included), every glyph it becomes
// is a real one, not a missing glyph's box (glyph 0).
bool Drawn(const QString& character, const QFont& font) {
  QTextLayout layout(character, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  const QList<QGlyphRun> runs = layout.glyphRuns();
  if (runs.isEmpty()) return false;
  for (const QGlyphRun& run : runs) {
    for (quint32 glyph : run.glyphIndexes()) {
      if (glyph == 0) return false;
    }
  }
  return true;
}

TEST(GlyphsTest, EveryCharacterOfTheViewsTextsIsDrawnByTheWindowsFonts) {
  ASSERT_FALSE(SourceDir().isEmpty()) << "VANTORA_SOURCE_DIR is not set";
  // The fonts the window program carries, loaded as it loads them.
  vantora::testing::ScopedEnv fonts(
      "VANTORA_FONT_DIR", std::string(std::getenv("VANTORA_BINARY_DIR")) + "/window/fonts");
  const QString family = LoadAppFonts();
  ASSERT_EQ(family, "Onest") << "the window's fonts did not load";

  Findings characters;
  for (const QString& file : QmlFiles()) {
    CollectCharacters(Read(file), file, /*single_quotes=*/true, characters);
  }
  // The texts the UI's C++ hands to the views (statuses, messages, labels; tests left out).
  for (const QString& file : SourceFiles({"ui", "mobile"}, {"*.cpp", "*.h"})) {
    if (file.endsWith("_test.cpp") || file.contains("/testing/")) continue;
    CollectCharacters(Read(file), file, /*single_quotes=*/false, characters);
  }
  ASSERT_GT(characters.size(), 100u) << "the views' texts were not found";

  Findings missing;
  for (int weight : {400, 800}) {
    QFont font(family);
    font.setPixelSize(16);
    font.setWeight(QFont::Weight(weight));
    for (const auto& [character, files] : characters) {
      if (!Drawn(character, font)) missing[character].insert(files.begin(), files.end());
    }
  }
  EXPECT_TRUE(missing.empty()) << "characters the window's fonts draw as a missing glyph:\n"
                               << Describe(missing);
}

}  // namespace
}  // namespace vantora::ui::shell
