#include "main/app_icon.h"

#include <QPixmap>
#include <cmath>

namespace dorvane {

namespace {

// The 16 colours of the classic palette, then see-through.
constexpr QRgb kPalette[] = {
    qRgb(0, 0, 0),       qRgb(128, 0, 0),   qRgb(0, 128, 0),   qRgb(128, 128, 0),
    qRgb(0, 0, 128),     qRgb(128, 0, 128), qRgb(0, 128, 128), qRgb(128, 128, 128),
    qRgb(192, 192, 192), qRgb(255, 0, 0),   qRgb(0, 255, 0),   qRgb(255, 255, 0),
    qRgb(0, 0, 255),     qRgb(255, 0, 255), qRgb(0, 255, 255), qRgb(255, 255, 255),
    qRgba(0, 0, 0, 0),
};
constexpr int kBlack = 0;
constexpr int kGrey = 7;
constexpr int kWhite = 15;
constexpr int kClear = 16;

// The drawing on a 32-unit grid; (u, v) is a pixel's centre on that grid, so
// both sizes come from the one description.
int ColourAt(double u, double v) {
  if (u < 1.5 || u > 30.5 || v < 1.5 || v > 30.5) return kClear;
  const double hub = std::hypot(u - 16, v - 16);
  if (hub < 4.5) return kClear;
  if (hub < 6.5) return kGrey;
  if (std::hypot(u - 24.5, v - 16) < 1.5) return kGrey;   // index hole
  if (u > 13.5 && u < 18.5 && v > 23 && v < 30) return kGrey;  // head slot
  if (u > 5 && u < 27 && v > 2.5 && v < 8) return kWhite;  // label strip
  return kBlack;
}

}  // namespace

QImage AppIconImage(int size) {
  QImage image(size, size, QImage::Format_Indexed8);
  image.setColorTable(QList<QRgb>(std::begin(kPalette), std::end(kPalette)));
  const double unit = 32.0 / size;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      image.setPixel(x, y, static_cast<uint>(ColourAt((x + 0.5) * unit, (y + 0.5) * unit)));
  return image;
}

QIcon AppIcon() {
  QIcon icon;
  for (int size : kIconSizes) icon.addPixmap(QPixmap::fromImage(AppIconImage(size)));
  return icon;
}

}  // namespace dorvane
