// A QML engine kept off the network: whatever a view names outside the program, in each way a
// view can fetch, is refused without a byte sent to a loopback listener that an engine left to
// itself does reach; the program's resources, files and image providers still load.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <memory>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/httpserver/http_server.h"
#include "ui/shell/offline_engine.h"
#include "ui/testing/qt_wait.h"

namespace vantora::ui::shell {
namespace {

using ui::testing::WaitUntil;

// One way a view fetches an address: `fetch` names "ORIGIN" + `path`; `ended` reads whether
// the attempt has ended, through the item itself or through `beside`, a second item on the same
// address, where the first shows nothing of it.
struct Fetch {
  const char* name;
  const char* path;
  const char* fetch;
  const char* beside;
  const char* ended;
};

const Fetch kFetches[] = {
    {"an image", "/image.png", R"(Image { id: fetched; source: "ORIGIN/image.png" })", "",
     "fetched.status === Image.Error"},
    {"a picture in a text read as markup", "/rich.png",
     R"(Text { textFormat: Text.RichText; text: "<b>x</b><img src=\"ORIGIN/rich.png\">" })",
     R"(Image { id: same; source: "ORIGIN/rich.png" })", "same.status === Image.Error"},
    {"a request from the view", "/request",
     R"(property int requestState: 0
        Component.onCompleted: {
            const r = new XMLHttpRequest()
            r.onreadystatechange = () => { requestState = r.readyState }
            r.open("GET", "ORIGIN/request")
            r.send()
        })",
     "", "requestState === XMLHttpRequest.DONE"},
    {"a view loaded from an address", "/View.qml",
     R"(Loader { id: fetched; source: "ORIGIN/View.qml" })", "", "fetched.status === Loader.Error"},
    {"a font", "/font.ttf", R"(FontLoader { id: fetched; source: "ORIGIN/font.ttf" })", "",
     "fetched.status === FontLoader.Error"},
};

// A picture of the test's own, as the window's brand provider gives its mark.
class SquareProvider : public QQuickImageProvider {
 public:
  SquareProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString&, QSize* size, const QSize&) override {
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(Qt::red);
    if (size != nullptr) *size = image.size();
    return image;
  }
};

class OfflineEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<vantora::testing::HttpServer>> server =
        vantora::testing::HttpServer::Start();
    ASSERT_TRUE(server) << server.error().Text();
    listener_ = std::move(*server);
  }

  // The view `body` in `engine`, "ORIGIN" standing for `origin` on the listener.
  std::unique_ptr<QObject> Make(QQmlEngine& engine, std::string body,
                                const std::string& origin) {
    for (size_t at = body.find("ORIGIN"); at != std::string::npos; at = body.find("ORIGIN", at)) {
      body.replace(at, 6, origin);
    }
    QQmlComponent component(&engine);
    component.setData(QByteArray::fromStdString("import QtQuick\nItem {\n" + body + "\n}\n"),
                      QUrl::fromLocalFile(QString::fromStdString((dir_ / "View.qml").string())));
    std::unique_ptr<QObject> view(component.create());
    EXPECT_TRUE(view) << component.errorString().toStdString();
    return view;
  }

  fs::TestTempDir dir_;
  std::unique_ptr<vantora::testing::HttpServer> listener_;
};

TEST_F(OfflineEngineTest, NothingAViewNamesOutsideTheProgramIsFetched) {
  for (const Fetch& f : kFetches) {
    SCOPED_TRACE(f.name);
    // Left to itself, the engine fetches it: the listener sees the request.
    {
      QQmlEngine open;
      std::unique_ptr<QObject> view = Make(open, f.fetch, listener_->Origin());
      ASSERT_TRUE(view);
      ASSERT_TRUE(WaitUntil([&] { return !listener_->RequestsTo(f.path).empty(); }))
          << "an engine left to itself did not fetch " << f.path;
    }
    const uint64_t before = listener_->ConnectionsAccepted();
    QQmlEngine kept;
    KeepEngineOffTheNetwork(&kept);
    // Other addresses than the first engine's: the engines of a process share what they
    // fetched (fonts by address), and the listener is to see no connection at all.
    std::unique_ptr<QObject> view =
        Make(kept, std::string(f.fetch) + "\n" + f.beside + "\nreadonly property bool ended: " +
                       f.ended,
             listener_->Url("/kept"));
    ASSERT_TRUE(view);
    ASSERT_TRUE(WaitUntil([&] { return view->property("ended").toBool(); }))
        << "the refused fetch never ended";
    EXPECT_EQ(listener_->ConnectionsAccepted(), before);
  }
}

TEST_F(OfflineEngineTest, TheProgramsResourcesFilesAndImageProvidersStillLoad) {
  QImage picture(2, 2, QImage::Format_ARGB32);
  picture.fill(Qt::blue);
  const std::filesystem::path file = dir_ / "picture.png";
  ASSERT_TRUE(picture.save(QString::fromStdString(file.string())));
  QQmlEngine engine;
  KeepEngineOffTheNetwork(&engine);
  engine.addImageProvider("square", new SquareProvider());
  std::string body = R"(
    Image { id: provided; source: "image://square/one" }
    Image { id: onDisk; source: "FILE" }
    Image { id: resource; source: "qrc:/vantora/assets/brand/mark.webp" }
    readonly property bool ended: provided.status !== Image.Loading
                                  && onDisk.status !== Image.Loading
                                  && resource.status !== Image.Loading
    readonly property bool loaded: provided.status === Image.Ready && onDisk.status === Image.Ready
                                   && resource.status === Image.Ready
  )";
  body.replace(body.find("FILE"), 4,
               QUrl::fromLocalFile(QString::fromStdString(file.string())).toString().toStdString());
  std::unique_ptr<QObject> view = Make(engine, body, listener_->Origin());
  ASSERT_TRUE(view);
  ASSERT_TRUE(WaitUntil([&] { return view->property("ended").toBool(); }));
  EXPECT_TRUE(view->property("loaded").toBool());
}

TEST(LocalViewUrl, OnlyTheProgramsResourcesAndLocalFilesAreLocal) {
  const struct {
    const char* url;
    bool local;
  } cases[] = {
      {"qrc:/qt/qml/Vantora/Ui/Root.qml", true},
      {"file:///home/user/picture.png", true},
      // A file URL with a host is a share on another machine.
      {"file://server/share/picture.png", false},
      {"http://127.0.0.1:8099/pixel.png", false},
      {"https://evil.example/", false},
      {"ftp://example.com/x", false},
      {"data:image/png;base64,AAAA", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalViewUrl(QUrl(QString::fromUtf8(c.url))), c.local) << c.url;
  }
}

}  // namespace
}  // namespace vantora::ui::shell
