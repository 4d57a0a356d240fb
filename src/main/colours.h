// The window's named colours, with the values the original toolkit gives them.
#pragma once

#include <QColor>

namespace dorvane {

inline constexpr QRgb clBlack = qRgb(0, 0, 0);
inline constexpr QRgb clWhite = qRgb(255, 255, 255);
inline constexpr QRgb clRed = qRgb(255, 0, 0);
inline constexpr QRgb clGray = qRgb(128, 128, 128);
inline constexpr QRgb clLime = qRgb(0, 255, 0);

}  // namespace dorvane
