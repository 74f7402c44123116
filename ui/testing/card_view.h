// Test support: one card view of the home module drawn offscreen in the design system: the
// Onest fonts from the build, the application's settings and theme in a folder of the test's
// own, the card's model given as its `model`, and pictures in the light and the dark theme.
#pragma once

#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtQuickControls2/QQuickStyle>
#include <memory>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "ui/home/home_style.h"
#include "ui/settings/settings_service.h"
#include "ui/settings/settings_storage.h"
#include "ui/shell/app.h"
#include "ui/testing/qt_wait.h"
#include "ui/testing/quick_find.h"
#include "ui/theme/theme_controller.h"

namespace vantora::ui::testing {

class CardView {
 public:
  // `source` is the card's QML file ("qrc:/Vantora/Home/…"); the app reports `version`.
  CardView(QObject* model, const QString& source, QSize size, const QString& version) {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    qputenv("VANTORA_FONT_DIR", QByteArray(VANTORA_TEST_BINARY_DIR) + "/window/fonts");
    fonts_ = shell::LoadAppFonts();
    app_ = std::make_unique<shell::App>(
        QStringList{QStringLiteral("--app-version=") + version},
        std::make_unique<settings::SettingsService>(
            std::make_unique<settings::FileSettingsStorage>(dir_ / "settings.json")));
    app_->Install(view_.engine());
    view_.engine()->addImportPath(QStringLiteral(VANTORA_QML_IMPORT_DIR));
    view_.setInitialProperties({{"model", QVariant::fromValue(model)}});
    view_.setResizeMode(QQuickView::SizeRootObjectToView);
    view_.setSource(QUrl(source));
    view_.resize(size);
    view_.show();
  }

  // "Onest" when the build's font files were found.
  const QString& fonts() const { return fonts_; }
  bool ready() const { return view_.status() == QQuickView::Ready; }
  QQuickView& view() { return view_; }
  // The item named `key` in the card's visual tree (delegates of repeaters included).
  QQuickItem* Find(const QString& key) const {
    return FindItem(qobject_cast<QQuickItem*>(view_.rootObject()), key);
  }

  // The card in the light (`dark` false) or dark theme, once drawn; a null picture when the
  // theme or the frame did not come.
  QImage Picture(bool dark) {
    app_->settings()->SetThemeMode(dark ? "dark" : "light").waitForFinished();
    if (!WaitUntil([&] { return app_->theme()->dark() == dark; })) return {};
    view_.setColor(app_->theme()->background());
    if (!WaitUntil([&] { return view_.isExposed(); })) return {};
    return view_.grabWindow();
  }

 private:
  fs::TestTempDir dir_;
  // The card is a view of the home module; a type of its library brings its views in.
  home::HomeStyle home_style_;
  QString fonts_;
  std::unique_ptr<shell::App> app_;
  QQuickView view_;
};

}  // namespace vantora::ui::testing
