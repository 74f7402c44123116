// Test support for the views of Vantora.Ui: an app on private settings, machine and fonts, and
// a view of the root or of a test's own QML shown offscreen, with items found by object name.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QStringList>
#include <QTest>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/support/scoped_env.h"
#include "ui/settings/settings_service.h"
#include "ui/settings/settings_storage.h"
#include "ui/shell/app.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/qt_wait.h"
#include "ui/testing/quick_find.h"
#include "ui/theme/platform_appearance.h"
#include "ui/theme/theme_controller.h"

namespace vantora::ui::shell {

class AppViewTest : public ::testing::Test {
 protected:
  AppViewTest()
      : machine_("VANTORA_MACHINE_ROOT", (dir_ / "machine").string()),
        local_("LOCALAPPDATA", (dir_ / "local").string()),
        fonts_("VANTORA_FONT_DIR", std::string(getenv("VANTORA_BINARY_DIR")) + "/window/fonts") {
    MakeApp();
  }

  ~AppViewTest() override {
    view_.reset();
    app_.reset();
  }

  void MakeApp() {
    view_.reset();
    app_ = std::make_unique<App>(
        QStringList{"--app-version=1.0.0"},
        std::make_unique<settings::SettingsService>(
            std::make_unique<settings::FileSettingsStorage>(dir_ / "local" / "settings.json")));
    // The views' tests look at each theme as it is, not at the change between them.
    app_->theme()->SetChangeDuration(0);
  }

  // The root view at `width` × `height`, shown offscreen; desktop zoom and header unless told.
  QQuickItem* Open(int width, int height, bool desktop = true) {
    QQuickItem* root = OpenSource(App::RootView(), width, height);
    if (root != nullptr) root->setProperty("isDesktop", desktop);
    return root;
  }

  // A view of `qml`, written to a file of this test (it may import Vantora.Ui).
  QQuickItem* OpenQml(const QByteArray& qml, int width, int height) {
    QString path = QString::fromStdString((dir_ / "view.qml").string());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(qml);
    file.close();
    return OpenSource(QUrl::fromLocalFile(path), width, height);
  }

  QQuickItem* OpenSource(const QUrl& source, int width, int height) {
    view_ = std::make_unique<QQuickView>();
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    app_->Install(view_->engine());
    for (const QString& path : import_paths_) view_->engine()->addImportPath(path);
    view_->setInitialProperties(initial_properties_);
    view_->setSource(source);
    EXPECT_EQ(view_->status(), QQuickView::Ready) << ErrorsOf(*view_);
    QQuickItem* root = view_->rootObject();
    if (root == nullptr) return nullptr;
    view_->resize(width, height);
    view_->show();
    EXPECT_TRUE(ui::testing::WaitUntil([&] { return view_->isExposed(); }));
    return root;
  }

  static std::string ErrorsOf(const QQuickView& view) {
    QString text;
    for (const QQmlError& e : view.errors()) text += e.toString() + "\n";
    return text.toStdString();
  }

  template <class T = QQuickItem>
  T* Find(const char* name) const {
    return qobject_cast<T*>(ui::testing::FindItem(view_->rootObject(), name));
  }

  // The item with the key anywhere in the window, dialogs and messages included.
  QQuickItem* Key(const char* key) const {
    return ui::testing::FindItem(view_->contentItem(), QString::fromUtf8(key));
  }
  // Whether the item with the key is there and it and every item above it are visible.
  bool Shown(const char* key) const {
    QQuickItem* item = Key(key);
    if (item == nullptr) return false;
    for (QQuickItem* at = item; at != nullptr; at = at->parentItem()) {
      if (!at->isVisible()) return false;
    }
    return true;
  }
  // A click at the centre of the item with the key.
  void Click(const char* key) {
    QQuickItem* item = Key(key);
    ASSERT_NE(item, nullptr) << key;
    QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centre.toPoint());
  }

  void SetTheme(const char* mode) {
    app_->settings()->SetThemeMode(mode).waitForFinished();
    ASSERT_TRUE(ui::testing::WaitUntil(
        [&] { return app_->theme()->dark() == (std::string(mode) == "dark"); }));
  }

  // A picture of the view in each theme on its backdrop, saved as the artifacts "<name>-light"
  // and "<name>-dark"; `settle` runs the controls' colour changes to their end first.
  void ShotsInBothThemes(const std::string& name, const std::function<void()>& settle) {
    for (const char* theme : {"light", "dark"}) {
      SetTheme(theme);
      view_->setColor(QColor(std::string(theme) == "dark" ? 0xFF1B2030u : 0xFFE6E9F4u));
      settle();
      const QImage image = Grab();
      ASSERT_FALSE(image.isNull());
      EXPECT_TRUE(ui::testing::SaveArtifact(image, name + "-" + theme)) << name;
    }
  }
  QImage Grab() {
    // Let bindings, loaders and the first paint of painted items settle.
    QCoreApplication::processEvents();
    return view_->grabWindow();
  }

  fs::TestTempDir dir_;
  vantora::testing::ScopedEnv machine_;
  vantora::testing::ScopedEnv local_;
  // The merged Onest files the window program carries (without them, the system fonts).
  vantora::testing::ScopedEnv fonts_;
  std::unique_ptr<App> app_;
  std::unique_ptr<QQuickView> view_;
  // Set before a view opens: further QML import folders and the root's initial properties.
  QStringList import_paths_;
  QVariantMap initial_properties_;
};

}  // namespace vantora::ui::shell
