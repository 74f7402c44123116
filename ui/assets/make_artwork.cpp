// Build-time tool: paints the eight background pictures with the scene painter of the animated
// background (the light ones through the light colour matrix), each at the artwork's size and at
// the reduced size a window of the default first size needs, and renders the mark image from
// its drawing, into the folder the build compiles into the application's resources
// ("assets/brand/…").
// Usage: vantora-make-artwork <output folder> <mark drawing (SVG)>
#include <QDir>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <cstdio>

#include "ui/theme/atmosphere_artwork.h"
#include "ui/theme/atmosphere_curves.h"

namespace {

// The mark is shown at 28 × 28; three times that stays sharp on a 3× screen.
constexpr int kMarkSize = 84;
// The dark pictures are shown as they are: lossy coding at this quality leaves no visible trace
// and decodes in half the time. The light ones are stored through the light colour matrix, so
// the window shows them as read instead of mapping 2.3 million pixels before its first frame;
// they stay lossless (Qt's writer codes quality 100 so), which keeps every pixel exactly the
// matrix's colour of the painted scene (the matrix raises contrast and saturation, and brought
// the blocks of lossy coding into view in the pale sky).
constexpr int kDarkPictureQuality = 97;
constexpr int kLightPictureQuality = 100;

bool Write(const QImage& image, const QString& path, const char* format, int quality) {
  QImageWriter writer(path, format);
  writer.setQuality(quality);
  if (writer.write(image)) return true;
  std::fprintf(stderr, "vantora-make-artwork: %s: %s\n", qPrintable(path),
               qPrintable(writer.errorString()));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: vantora-make-artwork <output folder> <mark svg>\n");
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  if (!out.mkpath("assets/brand")) {
    std::fprintf(stderr, "vantora-make-artwork: cannot make %s/assets/brand\n", argv[1]);
    return 1;
  }
  using vantora::ui::theme::ArtworkAsset;
  for (bool dark : {true, false}) {
    for (bool desktop : {true, false}) {
      for (bool on : {false, true}) {
        for (bool reduced : {false, true}) {
          QImage scene = vantora::ui::theme::PaintBackgroundScene(
              dark, desktop, on, reduced ? vantora::ui::theme::kReducedArtworkScale : 1);
          if (!dark) vantora::ui::theme::ApplyLightMatrix(scene);
          QString path =
              out.filePath(QString::fromStdString(ArtworkAsset(dark, desktop, on, reduced)));
          int quality = dark ? kDarkPictureQuality : kLightPictureQuality;
          if (!Write(scene, path, "webp", quality)) return 1;
        }
      }
    }
  }
  QImageReader svg(QString::fromLocal8Bit(argv[2]), "svg");
  svg.setScaledSize(QSize(kMarkSize, kMarkSize));
  QImage mark = svg.read();
  if (mark.isNull()) {
    std::fprintf(stderr, "vantora-make-artwork: %s: %s\n", argv[2], qPrintable(svg.errorString()));
    return 1;
  }
  // Lossless, as the light pictures: the tile's edge and clear corners stay as drawn.
  return Write(mark, out.filePath("assets/brand/mark.webp"), "webp", kLightPictureQuality) ? 0 : 1;
}
