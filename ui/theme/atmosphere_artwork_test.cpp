#include "ui/theme/atmosphere_artwork.h"

#include <gtest/gtest.h>

#include <QImageReader>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "ui/testing/artifacts.h"
#include "ui/theme/atmosphere_background.h"
#include "ui/theme/brand_image_provider.h"
#include "ui/theme/atmosphere_curves.h"

namespace vantora::ui::theme {
namespace {

struct Picture {
  bool dark;
  bool desktop;
  bool on;
  std::string Name() const { return ArtworkAsset(dark, desktop, on); }
};

std::vector<Picture> AllPictures() {
  std::vector<Picture> all;
  for (bool dark : {true, false}) {
    for (bool desktop : {true, false}) {
      for (bool on : {false, true}) all.push_back({dark, desktop, on});
    }
  }
  return all;
}

QImage ReadAsset(const Picture& picture) {
  QImageReader reader(BrandResource(picture.Name()));
  return reader.read().convertToFormat(QImage::Format_RGB32);
}

int Distance(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
         std::abs(qBlue(a) - qBlue(b));
}

int Brightness(QRgb c) { return qRed(c) + qGreen(c) + qBlue(c); }

TEST(BrandAssetsTest, TheEightPicturesAreWebpAtTheArtworkSizeAndReduced) {
  for (const Picture& picture : AllPictures()) {
    for (bool reduced : {false, true}) {
      const std::string name = ArtworkAsset(picture.dark, picture.desktop, picture.on, reduced);
      SCOPED_TRACE(name);
      QImageReader reader(BrandResource(name));
      ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
      EXPECT_EQ(reader.format(), "webp");
      const QSize expected = picture.desktop ? (reduced ? QSize(1280, 800) : QSize(1920, 1200))
                                             : (reduced ? QSize(549, 1220) : QSize(824, 1830));
      EXPECT_EQ(reader.size(), expected);
      QImage image = reader.read();
      ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
      EXPECT_EQ(image.size(), expected);
      EXPECT_EQ(image.devicePixelRatio(), 1.0);
    }
  }
}

// A window up to the reduced picture's size is drawn from it, a larger one from the full picture,
// and once the full picture is loaded it serves every size: a window never shows a picture
// enlarged, and no picture is decoded twice.
TEST(BackgroundPictureTest, TheReducedPictureServesWindowsItCoversUntilTheFullOneIsLoaded) {
  // No other test of this program shows the light phone pictures.
  const QImage& small = BackgroundPicture(false, false, true, QSizeF(540, 760));
  EXPECT_EQ(small.size(), QSize(549, 1220));
  EXPECT_EQ(&BackgroundPicture(false, false, true, QSizeF(549, 1220)), &small);
  const QImage& large = BackgroundPicture(false, false, true, QSizeF(550, 1000));
  EXPECT_EQ(large.size(), QSize(824, 1830));
  EXPECT_EQ(&BackgroundPicture(false, false, true, QSizeF(540, 760)), &large);
  // Both hold the same scene, through the light colour matrix.
  const ArtworkGeometry& art = kPhoneArtwork;
  const QPoint focus(int(art.width * art.focal_x), int(art.height * art.focal_y));
  const QPoint reduced_focus(int(small.width() * art.focal_x), int(small.height() * art.focal_y));
  EXPECT_LE(Distance(small.pixel(reduced_focus), large.pixel(focus)), 24);
}

TEST(BrandAssetsTest, TheMarkIsASharpSquareWebp) {
  QImageReader reader(BrandResource("assets/brand/mark.webp"));
  ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
  EXPECT_EQ(reader.format(), "webp");
  QImage mark = ReadBrandImage("assets/brand/mark.webp");
  ASSERT_EQ(mark.size(), QSize(84, 84)) << "three times the 28 px it is shown at";
  // The rounded tile: clear corners, an opaque middle.
  EXPECT_EQ(qAlpha(mark.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(mark.pixel(83, 83)), 0);
  EXPECT_EQ(qAlpha(mark.pixel(42, 20)), 255);
}

// The provider serves a brand picture by its plain name and nothing else: no folder, no suffix,
// no other resource.
TEST(BrandAssetsTest, TheProviderServesBrandPicturesByPlainNameOnly) {
  BrandImageProvider provider;
  struct Case {
    QString name;
    QSize size;
  };
  const std::vector<Case> cases = {
      {"mark", QSize(84, 84)},
      {"dark-desktop-off-reduced", QSize(1280, 800)},
      {"mark.webp", QSize(0, 0)},
      {"brand/mark", QSize(0, 0)},
      {"../brand/mark", QSize(0, 0)},
      {"Mark", QSize(0, 0)},
      {"", QSize(0, 0)},
      {"no-such-picture", QSize(0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    QSize size(-2, -2);
    QImage image = provider.requestImage(c.name, &size, QSize());
    EXPECT_EQ(image.size(), c.size);
    EXPECT_EQ(size, image.size());
    EXPECT_EQ(image.isNull(), c.size.isEmpty());
  }
}

// A pair shares its framing (the hills stand where they stand) and differs where the light is.
TEST(BrandAssetsTest, PairsShareTheirFramingAndLightTheFocalPoint) {
  for (bool dark : {true, false}) {
    for (bool desktop : {true, false}) {
      Picture off{dark, desktop, false};
      SCOPED_TRACE(off.Name());
      QImage off_image = ReadAsset(off);
      QImage on_image = ReadAsset({dark, desktop, true});
      ASSERT_FALSE(off_image.isNull());
      ASSERT_EQ(on_image.size(), off_image.size());
      const ArtworkGeometry& art = desktop ? kDesktopArtwork : kPhoneArtwork;
      QPoint focus(int(art.width * art.focal_x), int(art.height * art.focal_y));
      QRgb dim = off_image.pixel(focus);
      QRgb lit = on_image.pixel(focus);
      EXPECT_GT(Distance(dim, lit), 40);
      // The light at the focal point: brighter on the night sky, bluer on the pale one.
      if (dark) {
        EXPECT_GT(Brightness(lit), Brightness(dim) + 100);
      } else {
        EXPECT_GT(qBlue(lit) - qRed(lit), qBlue(dim) - qRed(dim) + 40);
      }
      // Around the core the on scene glows blue.
      QPoint haze = focus + QPoint(int(std::min(art.width, art.height) * 0.12), 0);
      QRgb haze_off = off_image.pixel(haze);
      QRgb haze_on = on_image.pixel(haze);
      EXPECT_GT(qBlue(haze_on) - qRed(haze_on), qBlue(haze_off) - qRed(haze_off) + 20);
      // The near hill along the bottom is the same in both (lossy coding allows a little).
      for (double x : {0.1, 0.5, 0.9}) {
        QPoint low(int(art.width * x), int(art.height * 0.985));
        EXPECT_LE(Distance(off_image.pixel(low), on_image.pixel(low)), 12) << x;
      }
    }
  }
}

// A window of the first sizes drawn from the reduced picture looks as it does drawn from the full
// one: both are the same scene, drawn to cover the window the way the background draws them.
TEST(BrandAssetsTest, AWindowFromTheReducedPictureLooksAsFromTheFullOne) {
  for (const Picture& picture : AllPictures()) {
    if (!picture.desktop) continue;
    for (QSize window : {QSize(760, 540), QSize(1280, 720)}) {
      SCOPED_TRACE(picture.Name() + " " + std::to_string(window.width()));
      auto draw = [&](bool reduced) {
        QImage source(BrandResource(ArtworkAsset(picture.dark, true, picture.on, reduced)));
        QImage frame(window, QImage::Format_RGB32);
        QPainter painter(&frame);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const double k = std::max(double(window.width()) / source.width(),
                                  double(window.height()) / source.height());
        const QSizeF size = QSizeF(source.size()) * k;
        painter.drawImage(QRectF(QPointF((window.width() - size.width()) / 2,
                                         (window.height() - size.height()) / 2),
                                 size),
                          source);
        return frame;
      };
      const QImage full = draw(false), reduced = draw(true);
      double total = 0;
      for (int y = 0; y < window.height(); ++y) {
        for (int x = 0; x < window.width(); ++x) {
          total += Distance(full.pixel(x, y), reduced.pixel(x, y));
        }
      }
      // The sum over the three channels, per pixel: a few steps of 255 along the thin rings and
      // stars, nothing over the skies.
      const double mean = total / (window.width() * window.height());
      EXPECT_LE(mean, 3.0);
      RecordProperty("mean_difference_" + std::to_string(window.width()), std::to_string(mean));
    }
  }
}

// The background's frame at the artwork's own size (cover scale 1): each pixel is the asset's as
// it is read; a light asset holds the painted scene through the colour matrix exactly (it is
// lossless), so the light theme shows the matrix's colours once, never twice and never none.
TEST(BackgroundPictureTest, TheFrameShowsTheAssetsAndTheLightThemeThroughTheMatrix) {
  for (const Picture& picture : AllPictures()) {
    SCOPED_TRACE(picture.Name());
    const ArtworkGeometry& art = picture.desktop ? kDesktopArtwork : kPhoneArtwork;
    AtmosphereTransitionBackground background;
    background.setSize(QSizeF(art.width, art.height));
    background.setDark(picture.dark);
    background.setIsDesktop(picture.desktop);
    background.setReducedMotion(true);  // on at once, no flash
    background.setConnected(picture.on);
    background.Place();
    ASSERT_EQ(background.value(), picture.on ? 1 : 0);
    QImage frame(int(art.width), int(art.height), QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&frame);
    background.paint(&painter);
    painter.end();

    QImage asset = ReadAsset(picture);
    ASSERT_EQ(asset.size(), frame.size());
    QImage scene;
    if (!picture.dark) scene = PaintBackgroundScene(false, picture.desktop, picture.on);
    std::vector<QPoint> points{QPoint(int(art.width * art.focal_x), int(art.height * art.focal_y))};
    for (double x : {0.05, 0.3, 0.55, 0.8, 0.95}) {
      for (double y : {0.05, 0.3, 0.55, 0.8, 0.95}) {
        points.emplace_back(int(art.width * x), int(art.height * y));
      }
    }
    for (QPoint at : points) {
      QRgb source = asset.pixel(at);
      EXPECT_EQ(frame.pixel(at), source) << at.x() << "," << at.y();
      if (!picture.dark) {
        EXPECT_EQ(source, LightMatrix(scene.pixel(at))) << at.x() << "," << at.y();
      }
    }
    QImage small = frame.scaled(frame.size() / 4, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    std::string name = picture.Name().substr(std::string("assets/brand/").size());
    EXPECT_TRUE(
        ui::testing::SaveArtifact(small, "background-frame-" + name.substr(0, name.find('.'))));
  }
}

}  // namespace
}  // namespace vantora::ui::theme
